// record_dataset when things go wrong: the window goes away, the disk refuses, the writer
// falls behind. Each ends with a clear error (or, for a slow disk, a clear status) and leaves a
// dataset directory that finalize_metadata can complete - never a silently short dataset.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/fs.h"
#include "recorder/keybinds_io.h"
#include "recorder/metadata.h"
#include "recorder/recording/record_dataset.h"
#include "tests/recorder/recording_test_support.h"

namespace ldv::recorder {
namespace {

namespace fs = std::filesystem;
using testing::FakeRecordingWorld;
using testing::TempDir;

class RecordingFailures : public ::testing::Test {
 protected:
  fs::path project() const { return tmp.path() / "project"; }
  fs::path dataset() const { return project() / "datasets" / "run"; }

  // The error record_dataset ends with, and the one nested in it.
  std::pair<std::string, std::string> failure(const RecordDatasetOptions& options) {
    try {
      world.record(options);
    } catch (const Error& error) {
      kind = error.kind();
      try {
        std::rethrow_if_nested(error);
      } catch (const std::exception& cause) {
        return {error.what(), cause.what()};
      }
      return {error.what(), ""};
    }
    ADD_FAILURE() << "the recording did not fail";
    return {};
  }

  // What a killed or failed recording leaves: every journal line has its complete frame.
  std::size_t check_journal_frames() const {
    const std::vector<Json> records = testing::read_journal(dataset() / METADATA_PENDING_FILENAME);
    for (const Json& record : records) {
      EXPECT_TRUE(is_complete_png_file(dataset() / record["image"].get<std::string>())) << record["image"];
    }
    return records.size();
  }

  TempDir tmp;
  FakeRecordingWorld world;
  ErrorKind kind = ErrorKind::Runtime;
};

TEST_F(RecordingFailures, WindowThatDisappearsEndsTheRecordingWithTheLookupError) {
  world.during_grab = [&](int index) {
    if (index == 3) world.windows.clear();
  };
  RecordDatasetOptions options = world.options(dataset());
  options.window_id = "0x00a00001";
  const auto [message, cause] = failure(options);
  EXPECT_EQ(kind, ErrorKind::Lookup);
  EXPECT_EQ(message, "Could not find a window with id=0x00a00001.");
  EXPECT_FALSE(world.monitor->is_running());

  // Found missing at the half-second lookup: frames up to then are in the journal, with files.
  EXPECT_EQ(world.grab_starts.size(), 5u);
  EXPECT_TRUE(fs::exists(dataset() / "action_meta.json"));
  EXPECT_FALSE(fs::exists(dataset() / "metadata.json"));
  const std::size_t journalled = check_journal_frames();
  EXPECT_EQ(journalled, 5u);

  save_keybinds_json(project() / "keybinds.json", testing::game_keybinds());
  const FinalizeMetadataReport report = finalize_metadata({dataset(), std::nullopt, false});
  EXPECT_EQ(report.samples, static_cast<std::int64_t>(journalled));
  EXPECT_TRUE(report.missing_frames.empty());
}

TEST_F(RecordingFailures, WindowRecreatedByItsGameIsFollowedByTitle) {
  world.stop_after_grabs = 10;
  world.during_grab = [&](int index) {
    if (index != 2) return;
    WindowInfo again = testing::game_window("0x00c00007", "Test Game");
    again.bounds = {300, 200, 320, 240};
    world.windows = {again};
  };
  RecordDatasetOptions options = world.options(dataset());
  options.window_id = "0x00a00001";
  const RecordDatasetResult result = world.record(options);
  EXPECT_EQ(result.raw_samples, 10);
  EXPECT_EQ(world.grab_regions.back(), (ScreenRegion{300, 200, 320, 240}));
  EXPECT_EQ(world.grab_regions.front(), testing::game_window().bounds.as_screen_region());
}

TEST_F(RecordingFailures, WindowNotFoundAtTheStartCreatesNothing) {
  world.windows = {testing::game_window("0x1", "Other")};
  const auto [message, cause] = failure(world.options(dataset()));
  EXPECT_EQ(kind, ErrorKind::Lookup);
  EXPECT_EQ(message, "No windows matched query: 'Test Game'");
  EXPECT_FALSE(fs::exists(dataset()));
}

TEST_F(RecordingFailures, UnwritableDatasetDirectoryIsReportedBeforeCapture) {
  write_file_bytes(tmp.path() / "blocker", "a file where the datasets directory should be");
  RecordDatasetOptions options = world.options(tmp.path() / "blocker" / "run");
  const auto [message, cause] = failure(options);
  EXPECT_EQ(message.rfind("Could not create the dataset directory " + path_text(tmp.path() / "blocker" / "run") + ": ", 0),
            0u)
      << message;
  EXPECT_TRUE(world.grab_starts.empty());
  EXPECT_FALSE(world.monitor->is_running());
}

TEST_F(RecordingFailures, FrameWriterFailureEndsTheRecordingWithItsCause) {
  std::atomic<int> writes{0};
  world.write_frame = [&](const fs::path& path, const image::Image& frame) {
    if (++writes == 3) throw RuntimeError("No space left on device");
    write_frame_png(path, frame);
  };
  world.stop_after_grabs = 40;
  const auto [message, cause] = failure(world.options(dataset()));
  EXPECT_EQ(message, FRAME_WRITER_FAILED_MESSAGE);
  EXPECT_EQ(cause, "No space left on device");
  EXPECT_FALSE(fs::exists(dataset() / "metadata.json"));
  EXPECT_TRUE(fs::exists(dataset() / METADATA_PENDING_FILENAME));
  EXPECT_FALSE(world.monitor->is_running());
}

TEST_F(RecordingFailures, FullWriterQueueSaysSoAndLosesNoFrame) {
  // A disk that stalls until the recording reports the backlog.
  std::mutex mutex;
  std::condition_variable changed;
  bool disk_ready = false;
  world.write_frame = [&](const fs::path& path, const image::Image& frame) {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return disk_ready; });
    }
    write_frame_png(path, frame);
  };
  const std::string backlog = "Frame writer queue is full (64 frames waiting): capture waits for the disk.";
  RecordDatasetOptions options = world.options(dataset());
  options.status_callback = [&](const std::string& text) {
    world.statuses.push_back(text);
    if (text != backlog) return;
    std::lock_guard lock(mutex);
    disk_ready = true;
    changed.notify_all();
  };
  options.quality_config = Json{{"idle_anchor_interval_s", 0.0}};  // every idle frame is kept
  world.stop_after_grabs = 90;
  const RecordDatasetResult result = world.record(options);

  EXPECT_TRUE(world.saw_status(backlog));
  EXPECT_EQ(result.kept_samples, 90);
  const Json metadata = testing::read_metadata(dataset());
  ASSERT_EQ(metadata.size(), 90u);
  for (const Json& sample : metadata) {
    EXPECT_TRUE(is_complete_png_file(dataset() / sample["image"].get<std::string>())) << sample["image"];
  }
}

}  // namespace
}  // namespace ldv::recorder
