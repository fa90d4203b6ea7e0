#include "recorder/recording/frame_writer.h"

#include <string>

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

#include "common/errors.h"

namespace ldv::recorder {
namespace {

void name_this_thread(const std::string& name) {
#if defined(__linux__)
  // Linux keeps 15 characters of a thread name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#elif defined(__APPLE__)
  pthread_setname_np(name.c_str());
#else
  (void)name;
#endif
}

}  // namespace

void write_frame_png(const std::filesystem::path& path, const image::Image& frame) {
  image::save_png(path, frame, PNG_SAVE_COMPRESSION_LEVEL);
}

FrameWriter::FrameWriter(FrameFileWriter write, std::size_t max_queue)
    : write_(write ? std::move(write) : FrameFileWriter(write_frame_png)), max_queue_(max_queue ? max_queue : 1) {
  thread_ = std::thread([this] { run(); });
}

FrameWriter::~FrameWriter() {
  try {
    close();
  } catch (...) {  // NOLINT(bugprone-empty-catch): a failure is reported by an explicit close()
  }
}

void FrameWriter::throw_failure_locked() const {
  if (!failure_) return;
  try {
    std::rethrow_exception(failure_);
  } catch (...) {
    std::throw_with_nested(RuntimeError(FRAME_WRITER_FAILED_MESSAGE));
  }
}

bool FrameWriter::save(std::filesystem::path path, image::Image frame, const std::function<void()>& on_full) {
  std::unique_lock lock(mutex_);
  throw_failure_locked();
  if (closing_) throw RuntimeError("Frame writer is closed.");
  const bool waited = queue_.size() >= max_queue_;
  if (waited) {
    ++full_queue_waits_;
    if (on_full) {
      lock.unlock();
      on_full();
      lock.lock();
    }
    room_.wait(lock, [this] { return queue_.size() < max_queue_ || failure_ || closing_; });
    throw_failure_locked();
    if (closing_) throw RuntimeError("Frame writer is closed.");
  }
  queue_.emplace_back(std::move(path), std::move(frame));
  work_.notify_one();
  return waited;
}

void FrameWriter::check() const {
  std::lock_guard lock(mutex_);
  throw_failure_locked();
}

void FrameWriter::close() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  work_.notify_all();
  room_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  queue_.clear();  // only left over when the writer failed: those frames are not written
  throw_failure_locked();
}

std::size_t FrameWriter::pending_count() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool FrameWriter::failed() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(failure_);
}

std::size_t FrameWriter::full_queue_waits() const {
  std::lock_guard lock(mutex_);
  return full_queue_waits_;
}

void FrameWriter::run() {
  name_this_thread(FRAME_WRITER_THREAD_NAME);
  std::unique_lock lock(mutex_);
  while (true) {
    work_.wait(lock, [this] { return !queue_.empty() || closing_; });
    if (queue_.empty()) return;  // closing and everything written
    auto [path, frame] = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_one();
    lock.unlock();
    std::exception_ptr error;
    try {
      write_(path, frame);
    } catch (...) {
      error = std::current_exception();
    }
    frame.release();
    lock.lock();
    if (error) {
      failure_ = error;
      room_.notify_all();
      return;
    }
  }
}

}  // namespace ldv::recorder
