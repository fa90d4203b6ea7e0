// record_dataset against a scripted world (see recording_test_support.h): what lands in the
// dataset directory, frame by frame, and when the grabs happen.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/json.h"
#include "recorder/action_codec.h"
#include "recorder/cursor_overlay.h"
#include "recorder/image/codec.h"
#include "recorder/metadata.h"
#include "recorder/recording/record_dataset.h"
#include "tests/recorder/recording_test_support.h"

namespace ldv::recorder {
namespace {

namespace fs = std::filesystem;
using testing::FakeRecordingWorld;
using testing::TempDir;
using testing::XK_A;
using testing::XK_SPACE;
using testing::XK_W;

constexpr std::int64_t XK_X = 0x78;

std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

constexpr const char* IDLE = R"({"Move": [0, 0], "Jump": [0], "Look": {"dx_raw": 0, "dy_raw": 0, "nx": 0.0, "ny": 0.0}})";
constexpr const char* FORWARD = R"({"Move": [1, 0], "Jump": [0], "Look": {"dx_raw": 0, "dy_raw": 0, "nx": 0.0, "ny": 0.0}})";
constexpr const char* FORWARD_JUMP_LOOK =
    R"({"Move": [1, 0], "Jump": [1], "Look": {"dx_raw": 30, "dy_raw": 40, "nx": 0.075, "ny": 0.1}})";

class RecordDataset : public ::testing::Test {
 protected:
  fs::path dataset() const { return tmp.path() / "project" / "datasets" / "run"; }

  TempDir tmp;
  FakeRecordingWorld world;
};

TEST_F(RecordDataset, WritesFramesJournalledRecordsAndFinalMetadata) {
  world.stop_after_grabs = 8;
  world.during_grab = [&](int index) {
    if (index == 2) world.key(XK_W, true);
    if (index == 3) {
      world.key(XK_SPACE, true);  // a tap within one frame still shows in the tap slot
      world.key(XK_SPACE, false);
      world.mouse_move(10, 40);
      world.mouse_move(20, 0);
    }
    if (index == 5) world.key(XK_W, false);
  };
  RecordDatasetOptions options = world.options(dataset());
  options.mouse_debug_path = tmp.path() / "mouse_debug.json";
  const RecordDatasetResult result = world.record(options);

  EXPECT_EQ(result.dataset_dir, dataset());
  EXPECT_EQ(result.raw_samples, 8);
  EXPECT_EQ(result.kept_samples, 8);  // the first frame's post-roll keeps them all
  EXPECT_EQ(result.capture_backend, "screen");
  EXPECT_NEAR(result.duration_s, 0.71, 1e-9);

  EXPECT_EQ(read_file_bytes(dataset() / "action_meta.json"),
            "{\n  \"mouse_norm_abs_max_x\": 400.0,\n  \"mouse_norm_abs_max_y\": 400.0,\n"
            "  \"capture_backend\": \"screen\"\n}\n");
  EXPECT_FALSE(fs::exists(dataset() / METADATA_PENDING_FILENAME));
  EXPECT_FALSE(fs::exists(dataset() / MOUSE_DEBUG_PENDING_FILENAME));

  const Json metadata = testing::read_metadata(dataset());
  EXPECT_EQ(read_file_bytes(dataset() / "metadata.json"), to_pretty_json(metadata));
  ASSERT_EQ(metadata.size(), 8u);
  const std::vector<std::string> tokens = {IDLE, IDLE, FORWARD, FORWARD_JUMP_LOOK, FORWARD, IDLE, IDLE, IDLE};
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    const Json& sample = metadata[k];
    EXPECT_EQ(member_names(sample),
              (std::vector<std::string>{"frame_id", "raw_frame_id", "ts", "dt", "action", "ui_active", "capabilities",
                                        "image", "quality_tags", "time_since_prev_kept", "action_dt", "sequence_id",
                                        "quality_signature", "sample_weight"}));
    EXPECT_EQ(sample["frame_id"], k);
    EXPECT_EQ(sample["raw_frame_id"], k);
    // Grabs start every 0.1 s on the fake clock and take 0.01 s: ts is mid-grab.
    EXPECT_EQ(sample["ts"].get<double>(), round_to_6_decimals(0.1 * k + 0.005));
    EXPECT_EQ(sample["dt"].get<double>(), k == 0 ? 0.005 : 0.1);
    EXPECT_EQ(sample["action_dt"], sample["dt"]);
    EXPECT_EQ(sample["time_since_prev_kept"].get<double>(), k == 0 ? 0.0 : 0.1);
    EXPECT_EQ(to_compact_json(sample["action"]), tokens[k]);
    EXPECT_EQ(sample["ui_active"], false);
    EXPECT_FALSE(sample.contains("cursor"));
    EXPECT_EQ(sample["capabilities"], parse_json(R"({"Move": true, "Jump": true, "Look": true})"));
    EXPECT_EQ(sample["image"], "frames/frame-00000" + std::to_string(k) + ".png");
    const auto tags = sample["quality_tags"].get<std::vector<std::string>>();
    EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end()) && std::adjacent_find(tags.begin(), tags.end()) == tags.end());
    EXPECT_EQ(sample["sequence_id"], 0);

    const image::Image frame = image::load_image(dataset() / sample["image"].get<std::string>());
    ASSERT_EQ(frame.width(), FRAME_SIZE);
    ASSERT_EQ(frame.height(), FRAME_SIZE);
    EXPECT_EQ(frame.rgb_at(100, 100), testing::frame_colour(k)) << "the frame of grab " << k;
  }

  const Json index = read_json_file(dataset() / "quality_index.json");
  EXPECT_EQ(index["raw_samples"], 8);
  EXPECT_EQ(index["kept_samples"], 8);
  EXPECT_EQ(index["dropped_samples"], 0);
  EXPECT_FALSE(index["keep_reason_counts"].empty());

  const Json debug = read_json_file(tmp.path() / "mouse_debug.json");
  ASSERT_EQ(debug.size(), 8u);
  EXPECT_EQ(debug[3], parse_json(R"({"frame_id": 3, "raw_frame_id": 3, "frame_dt": 0.1, "dx": 30, "dy": 40,
                                     "nx": 0.075, "ny": 0.1})"));

  char noop[32];
  std::snprintf(noop, sizeof noop, "%.1f%%", index["noop_fraction"].get<double>() * 100.0);
  for (const std::string& status :
       {std::string("Capturing starts now."), std::string("Recording window: Window | Test Game"),
        std::string("Capture backend: screen"),
        "Saved 8 / 8 policy frames to " + path_text(dataset()) + " (noop " + noop + ")"}) {
    EXPECT_TRUE(world.saw_status(status)) << status;
  }
  EXPECT_EQ(world.printed.front(), "Window 0x00a00001: Window | Test Game");
  ASSERT_EQ(world.frame_calls.size(), 8u);
  EXPECT_EQ(world.frame_calls.back().first, 8);
  EXPECT_NEAR(world.frame_calls.back().second, 0.705, 1e-9);
  for (const ScreenRegion& region : world.grab_regions) EXPECT_EQ(region, testing::game_window().bounds.as_screen_region());
  EXPECT_FALSE(world.monitor->is_running());
}

struct SlotCase {
  std::string name;
  double fps;
  std::vector<double> grab_durations;
  std::vector<double> expected_starts;  // seconds after the first grab
  friend void PrintTo(const SlotCase& c, std::ostream* out) { *out << c.name; }
};

class RecordDatasetSlots : public RecordDataset, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(RecordDatasetSlots, GrabsOnTheSlotGridAndSkipsMissedSlots) {
  const SlotCase& c = GetParam();
  world.grab_durations = c.grab_durations;
  world.stop_after_grabs = static_cast<int>(c.expected_starts.size());
  RecordDatasetOptions options = world.options(dataset());
  options.quality_config = Json{{"policy_fps", c.fps}};
  world.record(options);
  ASSERT_EQ(world.grab_starts.size(), c.expected_starts.size());
  for (std::size_t i = 0; i < c.expected_starts.size(); ++i) {
    EXPECT_NEAR(world.grab_starts[i] - world.grab_starts[0], c.expected_starts[i], 1e-9) << "grab " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordDatasetSlots,
    ::testing::Values(SlotCase{"SteadyRate", 10.0, {}, {0.0, 0.1, 0.2, 0.3, 0.4}},
                      // The slow first grab ends at 0.25: the next grab starts at once, and the grid
                      // continues from there without a burst of catch-up grabs.
                      SlotCase{"SlowGrabSkipsMissedSlots", 10.0, {0.25}, {0.0, 0.25, 0.35, 0.45, 0.55}},
                      SlotCase{"SlowGrabsRunBackToBack", 10.0, {0.25, 0.25, 0.25}, {0.0, 0.25, 0.5, 0.75, 0.85}},
                      SlotCase{"RateFromTheQualityConfiguration", 4.0, {}, {0.0, 0.25, 0.5}},
                      SlotCase{"AsFastAsPossible", 0.0, {0.03, 0.01}, {0.0, 0.03, 0.04, 0.05}}),
    [](const ::testing::TestParamInfo<SlotCase>& info) { return info.param.name; });

struct CursorCase {
  std::string name;
  input::CursorVisibility visibility;
  std::optional<ScreenPoint> position;
  const char* cursor;  // the record's member as JSON; nullptr: no member
  bool marker;
  friend void PrintTo(const CursorCase& c, std::ostream* out) { *out << c.name; }
};

class RecordDatasetCursor : public RecordDataset, public ::testing::WithParamInterface<CursorCase> {};

TEST_P(RecordDatasetCursor, RecordsAndDrawsTheCursorOnlyWhenItIsVisibleInTheWindow) {
  const CursorCase& c = GetParam();
  world.visibility = c.visibility;
  world.cursor = c.position;
  world.stop_after_grabs = 1;
  world.record(world.options(dataset()));

  const Json sample = testing::read_metadata(dataset()).at(0);
  EXPECT_EQ(sample["ui_active"], c.visibility == input::CursorVisibility::visible);
  if (c.cursor) {
    ASSERT_TRUE(sample.contains("cursor"));
    EXPECT_EQ(sample["cursor"], parse_json(c.cursor));
  } else {
    EXPECT_FALSE(sample.contains("cursor"));
  }
  const image::Image frame = image::load_image(dataset() / sample["image"].get<std::string>());
  // Window centre (420, 230) maps to (0.5, 0.5): the marker's dot sits on pixel (112, 112).
  EXPECT_EQ(frame.rgb_at(112, 112) == CURSOR_DOT_COLOR, c.marker);
  EXPECT_EQ(frame.rgb_at(5, 5), testing::frame_colour(0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordDatasetCursor,
    ::testing::Values(
        CursorCase{"Hidden", input::CursorVisibility::hidden, ScreenPoint{420, 230}, nullptr, false},
        CursorCase{"Unknown", input::CursorVisibility::unknown, ScreenPoint{420, 230}, nullptr, false},
        CursorCase{"VisibleInside", input::CursorVisibility::visible, ScreenPoint{420, 230},
                   R"({"x": 420, "y": 230, "nx": 0.5, "ny": 0.5})", true},
        CursorCase{"VisibleOutside", input::CursorVisibility::visible, ScreenPoint{50, 20}, "null", false},
        CursorCase{"VisiblePositionUnknown", input::CursorVisibility::visible, std::nullopt, "null", false}),
    [](const ::testing::TestParamInfo<CursorCase>& info) { return info.param.name; });

TEST_F(RecordDataset, StopDuringTheStartDelayCancelsWithoutWritingMetadata) {
  const double start = world.clock;
  world.during_sleep = [&] {
    if (world.clock - start >= 1.2) world.stop = true;
  };
  RecordDatasetOptions options = world.options(dataset());
  options.start_delay = 3.0;
  const RecordDatasetResult result = world.record(options);

  EXPECT_EQ(result.raw_samples, 0);
  EXPECT_EQ(result.kept_samples, 0);
  EXPECT_NEAR(result.duration_s, 1.2, 0.1 + 1e-9);
  EXPECT_EQ(result.quality_stats, quality::empty_quality_stats());
  EXPECT_EQ(world.statuses,
            (std::vector<std::string>{"Capturing starts in 3.0 seconds...", RECORDING_CANCELLED_MESSAGE}));
  EXPECT_TRUE(world.grab_starts.empty());
  EXPECT_TRUE(fs::is_directory(dataset() / "frames"));
  EXPECT_TRUE(fs::is_empty(dataset() / "frames"));
  for (const char* name : {"action_meta.json", "metadata.json", "metadata_pending.jsonl", "quality_index.json"}) {
    EXPECT_FALSE(fs::exists(dataset() / name)) << name;
  }
}

TEST_F(RecordDataset, StopBeforeTheFirstGrabGivesAnEmptyDataset) {
  world.stop = true;  // already set when capture starts (no start delay to notice it in)
  const RecordDatasetResult result = world.record(world.options(dataset()));
  EXPECT_EQ(result.raw_samples, 0);
  EXPECT_TRUE(world.grab_starts.empty());
  EXPECT_EQ(read_file_bytes(dataset() / "metadata.json"), "[]\n");
  const Json index = read_json_file(dataset() / "quality_index.json");
  EXPECT_EQ(index["raw_samples"], 0);
  EXPECT_EQ(index["kept_samples"], 0);
  EXPECT_TRUE(fs::exists(dataset() / "action_meta.json"));
  EXPECT_TRUE(world.saw_status("Saved 0 / 0 policy frames to " + path_text(dataset()) + " (noop 0.0%)"));
}

TEST_F(RecordDataset, WaitsForTheHeldToggleKeyAndStopsWhenItIsPressedAgain) {
  world.key(XK_X, true);  // the key that started the recording is still down
  const double start = world.clock;
  double released_at = 0.0;
  world.during_sleep = [&] {
    if (released_at == 0.0 && world.clock - start >= 0.3) {
      world.key(XK_X, false);
      released_at = world.clock;
    }
  };
  world.during_grab = [&](int index) {
    if (index == 3) world.key(XK_X, true);
  };
  RecordDatasetOptions options = world.options(dataset());
  options.exit_key = input::KeyboardKey(input::KeyCode(XK_X));
  const RecordDatasetResult result = world.record(options);

  EXPECT_TRUE(world.saw_status("Release the toggle key to begin capturing..."));
  ASSERT_FALSE(world.grab_starts.empty());
  EXPECT_GE(world.grab_starts.front(), released_at);
  EXPECT_EQ(result.raw_samples, 4) << "the press during grab 3 ends the recording before grab 4";
  EXPECT_EQ(testing::read_metadata(dataset()).size(), 4u);
}

// The monitor starts after the toggle key went down, so until the key's next auto-repeat only the
// system knows it is held; capture must still wait for the release instead of seeing a press at
// the first repeat and stopping.
TEST_F(RecordDataset, AToggleKeyHeldSinceBeforeMonitoringIsWaitedFor) {
  const double start = world.clock;
  bool down = true;
  RecordingServices services = world.services();
  services.key_down = [&](std::int64_t vk) -> std::optional<bool> {
    if (vk != XK_X) return false;
    if (down && world.clock - start >= 0.3) down = false;
    return down;
  };
  world.stop_after_grabs = 3;
  RecordDatasetOptions options = world.options(dataset());
  options.exit_key = input::KeyboardKey(input::KeyCode(XK_X));
  const RecordDatasetResult result = record_dataset(options, services);

  EXPECT_TRUE(world.saw_status("Release the toggle key to begin capturing..."));
  ASSERT_FALSE(world.grab_starts.empty());
  EXPECT_GE(world.grab_starts.front(), start + 0.3);
  EXPECT_EQ(result.raw_samples, 3);
}

TEST_F(RecordDataset, StopWhileWaitingForTheToggleKeyCancels) {
  world.key(XK_X, true);
  world.during_sleep = [&] { world.stop = true; };
  RecordDatasetOptions options = world.options(dataset());
  options.exit_key = input::KeyboardKey(input::KeyCode(XK_X));
  const RecordDatasetResult result = world.record(options);
  EXPECT_EQ(result.raw_samples, 0);
  EXPECT_TRUE(world.saw_status(RECORDING_CANCELLED_MESSAGE));
  EXPECT_FALSE(world.monitor->is_running());
  EXPECT_FALSE(fs::exists(dataset() / "action_meta.json"));
}

TEST_F(RecordDataset, PreRollFramesPulledInLaterAreStillWrittenInCaptureOrder) {
  // 2.5 s idle (sparse anchors kept), then W: the pre-roll pulls in older dropped frames, which
  // must land before the anchors kept after them so that time never runs backwards in the file.
  world.stop_after_grabs = 30;
  world.during_grab = [&](int index) {
    if (index == 25) world.key(XK_W, true);
  };
  world.record(world.options(dataset()));
  const Json metadata = testing::read_metadata(dataset());

  bool saw_pre_roll = false;
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(metadata[i]["frame_id"], static_cast<std::int64_t>(i)) << "frame ids follow the file order";
    EXPECT_EQ(metadata[i]["image"], "frames/" + frame_file_name(static_cast<std::int64_t>(i)));
    const auto tags = metadata[i]["quality_tags"].get<std::vector<std::string>>();
    saw_pre_roll = saw_pre_roll || std::find(tags.begin(), tags.end(), "pre_roll") != tags.end();
    if (i == 0) continue;
    EXPECT_GT(metadata[i]["raw_frame_id"].get<int>(), metadata[i - 1]["raw_frame_id"].get<int>());
    EXPECT_NEAR(metadata[i]["time_since_prev_kept"].get<double>(),
                metadata[i]["ts"].get<double>() - metadata[i - 1]["ts"].get<double>(), 2e-6);
  }
  EXPECT_TRUE(saw_pre_roll);
  // Frames kept in the last pre-roll span are written too, once capture ends.
  EXPECT_EQ(metadata.back()["raw_frame_id"], 29);
  const Json index = read_json_file(dataset() / "quality_index.json");
  EXPECT_EQ(index["raw_samples"], 30);
  EXPECT_EQ(index["dropped_samples"], 30 - static_cast<int>(metadata.size()));
}

TEST_F(RecordDataset, MemoryLineEveryIntervalUnlessSwitchedOff) {
  for (const double interval : {0.25, 0.0}) {
    SCOPED_TRACE(interval);
    FakeRecordingWorld run;
    run.stop_after_grabs = 8;
    RecordDatasetOptions options = run.options(tmp.path() / ("memory" + std::to_string(interval)));
    options.memory_telemetry_interval_s = interval;
    run.record(options);
    const std::regex line(
        R"(\[memory\] rss_mb=(\d+|unknown), heap_peak_mb=(\d+|unknown), raw_events=\d+, write_queue=\d+, kept=\d+, raw=\d+, backend=screen)");
    int lines = 0;
    for (const std::string& status : run.statuses) {
      if (status.rfind("[memory]", 0) != 0) continue;
      ++lines;
      EXPECT_TRUE(std::regex_match(status, line)) << status;
    }
    EXPECT_EQ(lines, interval > 0 ? 2 : 0);  // at 0.3 s and 0.5 s of a 0.7 s capture
  }
}

}  // namespace
}  // namespace ldv::recorder
