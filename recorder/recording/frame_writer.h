#pragma once
// The frame writer: a background thread that writes the kept 224x224 frames as uncompressed
// PNG files, so that the capture loop is never bound by compression or disk latency. The queue
// is bounded: when it is full the capture loop waits (it throttles capture rather than growing
// memory), and when the writer has failed nobody waits on it.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "recorder/image/codec.h"
#include "recorder/image/image.h"

namespace ldv::recorder {

inline constexpr std::size_t FRAME_WRITE_QUEUE_MAXSIZE = 64;
// Stored deflate blocks: a frame costs a memcpy and a CRC, not a compression.
inline constexpr int PNG_SAVE_COMPRESSION_LEVEL = image::PNG_COMPRESSION_UNCOMPRESSED;
inline constexpr const char* FRAME_WRITER_THREAD_NAME = "dataset-frame-writer";
inline constexpr const char* FRAME_WRITER_FAILED_MESSAGE = "Frame writer failed while saving dataset images.";

// Writes one frame file; the default is save_png with PNG_SAVE_COMPRESSION_LEVEL.
using FrameFileWriter = std::function<void(const std::filesystem::path&, const image::Image&)>;
void write_frame_png(const std::filesystem::path& path, const image::Image& frame);

class FrameWriter {
 public:
  // Starts the thread.
  explicit FrameWriter(FrameFileWriter write = write_frame_png, std::size_t max_queue = FRAME_WRITE_QUEUE_MAXSIZE);
  // Closes without reporting a failure (close() first to see it).
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Queues the frame, waiting while the queue is full; `on_full` runs (outside the lock) just
  // before such a wait, so the caller can say why it stalls. A failed writer (also one that
  // fails while this call waits): RuntimeError FRAME_WRITER_FAILED_MESSAGE with the write error
  // nested. Gives whether the call had to wait for room.
  bool save(std::filesystem::path path, image::Image frame, const std::function<void()>& on_full = {});
  // Throws as save does when the writer has failed; otherwise nothing.
  void check() const;
  // Lets the thread write what is queued, joins it, drops frames left over by a failure, then
  // throws as check() does. Idempotent.
  void close();

  std::size_t pending_count() const;
  bool failed() const;
  // Number of save() calls that found the queue full.
  std::size_t full_queue_waits() const;

 private:
  void run();
  void throw_failure_locked() const;

  FrameFileWriter write_;
  std::size_t max_queue_;
  mutable std::mutex mutex_;
  std::condition_variable work_;   // writer waits for frames or the end
  std::condition_variable room_;   // savers wait for room or a failure
  std::deque<std::pair<std::filesystem::path, image::Image>> queue_;
  bool closing_ = false;
  std::exception_ptr failure_;
  std::size_t full_queue_waits_ = 0;
  std::thread thread_;
};

}  // namespace ldv::recorder
