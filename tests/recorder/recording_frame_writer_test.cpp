// The frame writer: frames reach the disk as uncompressed PNG files, a full queue makes the
// caller wait instead of growing, and a failed writer never leaves a caller waiting.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/fs.h"
#include "recorder/image/codec.h"
#include "recorder/recording/frame_writer.h"
#include "tests/recorder/keybinds_test_support.h"

namespace ldv::recorder {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

image::Image solid(std::uint8_t value) {
  image::Image frame(224, 224, image::PixelMode::Rgb);
  std::fill(frame.data(), frame.data() + frame.byte_size(), value);
  return frame;
}

// A write function that blocks until opened, counting what it wrote.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

bool wait_for(const std::function<bool()>& condition) {
  for (int i = 0; i < 5000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// The message of the frame writer's error and the message of the error nested in it.
std::pair<std::string, std::string> failure_messages(const std::function<void()>& action) {
  try {
    action();
  } catch (const RuntimeError& error) {
    try {
      std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
      return {error.what(), cause.what()};
    }
    return {error.what(), ""};
  }
  ADD_FAILURE() << "expected the frame writer to fail";
  return {};
}

TEST(FrameWriter, WritesUncompressedPngFilesInOrder) {
  TempDir dir;
  FrameWriter writer;
  for (int i = 0; i < 3; ++i) writer.save(dir.path() / ("f" + std::to_string(i) + ".png"), solid(static_cast<std::uint8_t>(40 * i)));
  writer.close();
  EXPECT_EQ(writer.pending_count(), 0u);
  for (int i = 0; i < 3; ++i) {
    const fs::path path = dir.path() / ("f" + std::to_string(i) + ".png");
    const image::Image read = image::load_image(path);
    EXPECT_EQ(read, solid(static_cast<std::uint8_t>(40 * i)));
    // Stored deflate blocks: at least the raw pixels plus one filter byte per row.
    EXPECT_GE(fs::file_size(path), 224u * (224u * 3u + 1u));
  }
}

TEST(FrameWriter, FullQueueMakesTheCallerWaitUntilThereIsRoom) {
  TempDir dir;
  Gate gate;
  std::atomic<int> written{0};
  FrameWriter writer(
      [&](const fs::path&, const image::Image&) {
        gate.wait();
        ++written;
      },
      4);
  // One frame in the writer's hands, four waiting: the queue is full without anybody waiting.
  EXPECT_FALSE(writer.save(dir.path() / "x.png", solid(1)));
  ASSERT_TRUE(wait_for([&] { return writer.pending_count() == 0; }));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(writer.save(dir.path() / "x.png", solid(1)));
  ASSERT_TRUE(wait_for([&] { return writer.pending_count() == 4; }));
  EXPECT_EQ(writer.full_queue_waits(), 0u);

  std::atomic<bool> told{false};
  std::atomic<bool> returned{false};
  std::thread saver([&] {
    EXPECT_TRUE(writer.save(dir.path() / "x.png", solid(1), [&] { told = true; }));
    returned = true;
  });
  ASSERT_TRUE(wait_for([&] { return told.load(); }));
  EXPECT_EQ(writer.full_queue_waits(), 1u);
  EXPECT_FALSE(returned.load()) << "save returned while the queue was full";
  gate.open();
  saver.join();
  writer.close();
  EXPECT_EQ(written.load(), 6);
}

TEST(FrameWriter, FailureIsReportedBySaveCheckAndClose) {
  TempDir dir;
  std::atomic<int> calls{0};
  FrameWriter writer([&](const fs::path&, const image::Image&) {
    if (++calls == 2) throw RuntimeError("No space left on device");
  });
  writer.save(dir.path() / "a.png", solid(1));
  writer.save(dir.path() / "b.png", solid(2));
  ASSERT_TRUE(wait_for([&] { return writer.failed(); }));

  for (const auto& action : std::vector<std::function<void()>>{
           [&] { writer.check(); }, [&] { writer.save(dir.path() / "c.png", solid(3)); }, [&] { writer.close(); }}) {
    const auto [message, cause] = failure_messages(action);
    EXPECT_EQ(message, FRAME_WRITER_FAILED_MESSAGE);
    EXPECT_EQ(cause, "No space left on device");
  }
  EXPECT_EQ(calls.load(), 2) << "nothing is written after the first failure";
}

TEST(FrameWriter, CallerWaitingOnAFullQueueFailsWhenTheWriterFails) {
  TempDir dir;
  Gate gate;
  FrameWriter writer(
      [&](const fs::path&, const image::Image&) {
        gate.wait();
        throw RuntimeError("Permission denied");
      },
      2);
  writer.save(dir.path() / "x.png", solid(1));
  ASSERT_TRUE(wait_for([&] { return writer.pending_count() == 0; }));
  for (int i = 0; i < 2; ++i) writer.save(dir.path() / "x.png", solid(1));

  std::pair<std::string, std::string> seen;
  std::thread saver([&] {
    seen = failure_messages([&] { writer.save(dir.path() / "x.png", solid(1), [&] { gate.open(); }); });
  });
  saver.join();  // would hang if the waiting caller were not woken by the failure
  EXPECT_EQ(seen.first, FRAME_WRITER_FAILED_MESSAGE);
  EXPECT_EQ(seen.second, "Permission denied");
  EXPECT_EQ(failure_messages([&] { writer.close(); }).first, FRAME_WRITER_FAILED_MESSAGE);
  EXPECT_EQ(writer.pending_count(), 0u) << "frames left behind by the failure are released";
}

TEST(FrameWriter, RealWriteErrorNamesTheFile) {
  TempDir dir;
  FrameWriter writer;
  writer.save(dir.path() / "missing-dir" / "frame.png", solid(1));
  const auto [message, cause] = failure_messages([&] { writer.close(); });
  EXPECT_EQ(message, FRAME_WRITER_FAILED_MESSAGE);
  EXPECT_NE(cause.find("frame.png"), std::string::npos) << cause;
}

}  // namespace
}  // namespace ldv::recorder
