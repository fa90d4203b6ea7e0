// ldv-record and finalize_metadata end to end on a private X display: the test game runs in its
// own process, the tool records its window while the test presses keys through XTest, and the
// dataset on disk must show the game and carry the pressed keys frame by frame. Also: a clean
// stop on SIGTERM, recovery after SIGKILL, and a game window that goes away mid-recording.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/json.h"
#include "recorder/image/codec.h"
#include "recorder/keybinds_io.h"
#include "recorder/metadata.h"
#include "recorder/recording/journal.h"
#include "tests/recorder/recording_test_support.h"
#include "tests/support/test_game_process.h"
#include "tests/support/x_display.h"
#include "tests/support/x_input.h"

namespace ldv::recorder {
namespace {

namespace fs = std::filesystem;
namespace game = test_game;
using namespace std::chrono_literals;
using testing::TempDir;

// The tools are built beside the test executable: <build>/bin next to <build>/tests.
fs::path tool(const std::string& name) {
  if (const char* dir = std::getenv("LDV_TOOLS_DIR")) return fs::path(dir) / name;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / name;
}

image::Color rgb(unsigned long value) {
  return {static_cast<std::uint8_t>(game::red(value)), static_cast<std::uint8_t>(game::green(value)),
          static_cast<std::uint8_t>(game::blue(value))};
}

bool near(image::Color a, image::Color b, int tolerance = 24) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::size_t journal_lines(const fs::path& path) {
  std::error_code ignored;
  if (!fs::exists(path, ignored)) return 0;
  const std::string text = read_file_bytes(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Move [d, a] and Boost [space], as keybinds captured on this platform (X11 keysyms).
KeybindList e2e_keybinds() {
  using namespace testing;
  return {section("Move", {keyboard_key("Right", 0x64, "d", "linux"), keyboard_key("Left", 0x61, "a", "linux")}),
          section("Boost", {keyboard_key("Boost", 0x20, "Key.space", "linux")})};
}

class RecordTool : public ::testing::Test {
 protected:
  void SetUp() override {
    display = &test::XDisplay::shared();
    if (!display->ok()) GTEST_SKIP() << "no test X display: " << display->error();
    ASSERT_TRUE(fs::exists(tool("ldv-record"))) << "build the ldv-record and finalize_metadata targets: "
                                                << tool("ldv-record");
    project = tmp.path() / "project";
    save_keybinds_json(project / "keybinds.json", e2e_keybinds());
    game = std::make_unique<test::TestGameProcess>(*display, tmp.path() / "game.log");
    ASSERT_TRUE(game->ready()) << "the test game did not come up: " << game->diagnostics();
    input = std::make_unique<test::XInput>(display->name());
    ASSERT_TRUE(input->ok());
    input->focus(std::stoul(game->window_id(), nullptr, 16));
  }

  void TearDown() override {
    if (input) {
      for (const char* key : {"space", "d", "a"}) input->key(key, false);
    }
  }

  // Starts ldv-record on the game's window; its standard output and error go to output().
  void start_recording(std::vector<std::string> extra) {
    std::vector<std::string> argv = {tool("ldv-record").string(), project.string(), "--window-id", game->window_id(),
                                     "--name", "e2e", "--start-delay", "0", "--memory-interval", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    recorder = test::ChildProcess::start(argv, display->environment(), output_path().string());
  }
  fs::path output_path() const { return tmp.path() / "record.out"; }
  std::string output() const {
    std::error_code ignored;
    return fs::exists(output_path(), ignored) ? read_file_bytes(output_path()) : std::string();
  }
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = 15s) {
    return test::wait_until([&] { return output().find(text) != std::string::npos; }, timeout);
  }
  fs::path dataset() const { return project / "datasets" / "e2e"; }

  void hold(const std::string& key, std::chrono::milliseconds how_long) {
    input->key(key, true);
    std::this_thread::sleep_for(how_long);
    input->key(key, false);
  }

  TempDir tmp;
  test::XDisplay* display = nullptr;
  fs::path project;
  std::unique_ptr<test::TestGameProcess> game;
  std::unique_ptr<test::XInput> input;
  test::ChildProcess recorder;
};

TEST_F(RecordTool, RecordsTheGameFramesWithThePressedKeys) {
  start_recording({"--fps", "10", "--duration", "5.5"});
  ASSERT_TRUE(wait_for_output("Capture backend: screen")) << output();
  std::this_thread::sleep_for(600ms);
  hold("space", 900ms);
  std::this_thread::sleep_for(600ms);
  hold("d", 900ms);
  std::this_thread::sleep_for(600ms);
  hold("space", 700ms);
  const auto status = recorder.wait(20s);
  ASSERT_TRUE(status.has_value()) << output();
  ASSERT_EQ(*status, 0) << output();
  EXPECT_NE(output().find("[record] stopping (duration reached)"), std::string::npos) << output();
  EXPECT_NE(output().find("Saved "), std::string::npos) << output();

  EXPECT_EQ(read_file_bytes(dataset() / "action_meta.json"),
            "{\n  \"mouse_norm_abs_max_x\": 400.0,\n  \"mouse_norm_abs_max_y\": 400.0,\n"
            "  \"capture_backend\": \"screen\"\n}\n");
  EXPECT_FALSE(fs::exists(dataset() / METADATA_PENDING_FILENAME));
  const Json metadata = testing::read_metadata(dataset());
  EXPECT_EQ(read_file_bytes(dataset() / "metadata.json"), to_pretty_json(metadata));
  const Json index = read_json_file(dataset() / "quality_index.json");
  EXPECT_EQ(read_file_bytes(dataset() / "quality_index.json"), to_pretty_json(index));
  std::vector<std::string> members;
  for (const auto& [name, value] : index.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"raw_samples", "kept_samples", "dropped_samples", "noop_samples",
                                               "ui_idle_samples", "transition_samples", "atom_counts",
                                               "signature_counts", "keep_reason_counts", "noop_fraction", "config"}));
  EXPECT_EQ(index["kept_samples"], static_cast<std::int64_t>(metadata.size()));
  EXPECT_GE(index["raw_samples"].get<std::int64_t>(), 45);  // ~55 grabs in 5.5 s at 10 fps
  EXPECT_EQ(index["dropped_samples"], index["raw_samples"].get<std::int64_t>() - index["kept_samples"].get<std::int64_t>());
  EXPECT_EQ(index["signature_counts"]["state:Boost:0"].is_number(), true) << index["signature_counts"];
  ASSERT_GE(metadata.size(), 20u);

  // Per raw frame: the Boost slot of the token and whether the picture shows Space held.
  struct Frame {
    int boost_token = 0;
    int boost_seen = 0;
    int right_token = 0;
  };
  std::map<std::int64_t, Frame> frames;
  for (const Json& sample : metadata) {
    const image::Image picture = image::load_image(dataset() / sample["image"].get<std::string>());
    ASSERT_EQ(picture.width(), 224);
    ASSERT_EQ(picture.height(), 224);
    // The game's corner marks and background: the frame is the game's client area.
    EXPECT_TRUE(near(picture.rgb_at(3, 3), rgb(game::MARK_TOP_LEFT))) << sample["image"];
    EXPECT_TRUE(near(picture.rgb_at(220, 220), rgb(game::MARK_BOTTOM_RIGHT))) << sample["image"];
    const image::Color background = picture.rgb_at(3, 112);
    const bool space = near(background, rgb(game::BACKGROUND_SPACE));
    EXPECT_TRUE(space || near(background, rgb(game::BACKGROUND_IDLE))) << sample["image"];
    Frame& frame = frames[sample["raw_frame_id"].get<std::int64_t>()];
    frame.boost_token = sample["action"]["Boost"][0].get<int>();
    frame.boost_seen = space ? 1 : 0;
    frame.right_token = sample["action"]["Move"][0].get<int>();
    EXPECT_EQ(sample["action"]["Move"][1], 0) << "A was never pressed";
  }

  // The token agrees with the picture, or with the picture one frame before or after (the
  // game and the recorder see a key within milliseconds of each other, not in the same grab).
  int mismatches = 0;
  for (const auto& [raw, frame] : frames) {
    if (frame.boost_token == frame.boost_seen) continue;
    ++mismatches;
    const auto before = frames.find(raw - 1);
    const auto after = frames.find(raw + 1);
    const bool one_frame_off = (before != frames.end() && before->second.boost_seen == frame.boost_token) ||
                               (after != frames.end() && after->second.boost_seen == frame.boost_token);
    EXPECT_TRUE(one_frame_off) << "raw frame " << raw << ": token " << frame.boost_token << ", picture "
                               << frame.boost_seen;
  }
  EXPECT_LE(mismatches, 4) << "at most one frame off at each of the four Space transitions";

  // Each press shows up as one rising edge of its slot, and held frames are recorded as held.
  const auto rising_edges = [&](int Frame::*slot) {
    int edges = 0;
    int previous = 0;
    for (const auto& [raw, frame] : frames) {
      if (frame.*slot == 1 && previous == 0) ++edges;
      previous = frame.*slot;
    }
    return edges;
  };
  EXPECT_EQ(rising_edges(&Frame::boost_token), 2);
  EXPECT_EQ(rising_edges(&Frame::right_token), 1);
  const auto held = std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.second.right_token == 1; });
  // D was held for 0.9 s at 10 fps (a loaded machine may stretch the hold a little).
  EXPECT_GE(held, 6);
  EXPECT_LE(held, 14);
}

TEST_F(RecordTool, SigtermStopsAfterTheCurrentFrameWithTheDatasetFinalised) {
  start_recording({"--fps", "20"});
  ASSERT_TRUE(wait_for_output("Capture backend: screen")) << output();
  ASSERT_TRUE(test::wait_until([&] { return journal_lines(dataset() / METADATA_PENDING_FILENAME) >= 5; }, 15s));
  ASSERT_EQ(::kill(recorder.pid(), SIGTERM), 0);
  const auto status = recorder.wait(20s);
  ASSERT_TRUE(status.has_value()) << output();
  EXPECT_EQ(*status, 0) << output();
  EXPECT_NE(output().find("[record] stopping (stop requested)"), std::string::npos) << output();
  EXPECT_NE(output().find("[record] done: "), std::string::npos) << output();
  EXPECT_FALSE(fs::exists(dataset() / METADATA_PENDING_FILENAME));
  const Json metadata = testing::read_metadata(dataset());
  EXPECT_GE(metadata.size(), 5u);
  EXPECT_EQ(read_json_file(dataset() / "quality_index.json")["kept_samples"],
            static_cast<std::int64_t>(metadata.size()));
}

TEST_F(RecordTool, SigkillLeavesAJournalThatFinalizeMetadataCompletes) {
  // Every idle frame an anchor: all grabs are kept, so frames are always in flight.
  write_file_bytes(tmp.path() / "keep_all.json", "{\"idle_anchor_interval_s\": 0.0}\n");
  start_recording({"--fps", "30", "--quality-config", (tmp.path() / "keep_all.json").string()});
  ASSERT_TRUE(wait_for_output("Capture backend: screen")) << output();
  input->key("space", true);
  ASSERT_TRUE(test::wait_until([&] { return journal_lines(dataset() / METADATA_PENDING_FILENAME) >= 40; }, 20s));
  ASSERT_EQ(::kill(recorder.pid(), SIGKILL), 0);
  ASSERT_TRUE(recorder.wait(10s).has_value());
  input->key("space", false);

  const fs::path journal = dataset() / METADATA_PENDING_FILENAME;
  EXPECT_FALSE(fs::exists(dataset() / "metadata.json"));
  const std::size_t journalled = journal_lines(journal);
  ASSERT_GE(journalled, 40u);

  const auto status = test::run_and_wait({tool("finalize_metadata").string(), dataset().string()},
                                         display->environment(), 30s);
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(*status, 0);
  const Json metadata = testing::read_metadata(dataset());
  // Only frames still queued for the writer at the kill may be missing.
  EXPECT_GE(metadata.size() + FRAME_WRITE_QUEUE_MAXSIZE + 1, journalled);
  EXPECT_LE(metadata.size(), journalled);
  std::int64_t previous = -1;
  for (const Json& sample : metadata) {
    EXPECT_TRUE(is_complete_png_file(dataset() / sample["image"].get<std::string>())) << sample["image"];
    EXPECT_GT(sample["frame_id"].get<std::int64_t>(), previous);
    previous = sample["frame_id"].get<std::int64_t>();
  }
  const Json index = read_json_file(dataset() / "quality_index.json");
  EXPECT_EQ(index["kept_samples"], static_cast<std::int64_t>(metadata.size()));
  EXPECT_EQ(index["raw_samples"], static_cast<std::int64_t>(metadata.size()));
  EXPECT_EQ(index["dropped_samples"], 0);
  EXPECT_FALSE(fs::exists(journal));
}

TEST_F(RecordTool, GameWindowClosedMidRecordingFailsWithAClearMessage) {
  start_recording({"--fps", "10"});
  ASSERT_TRUE(wait_for_output("Capture backend: screen")) << output();
  ASSERT_TRUE(test::wait_until([&] { return journal_lines(dataset() / METADATA_PENDING_FILENAME) >= 3; }, 15s));
  game->process().stop();
  const auto status = recorder.wait(20s);
  ASSERT_TRUE(status.has_value()) << output();
  EXPECT_EQ(*status, 1) << output();
  EXPECT_NE(output().find("error: Could not find a window with id=" + game->window_id() + "."), std::string::npos)
      << output();
  EXPECT_NE(output().find("finalize_metadata " + path_text(resolve_path(dataset()))), std::string::npos) << output();
  EXPECT_FALSE(fs::exists(dataset() / "metadata.json"));
  for (const Json& record : testing::read_journal(dataset() / METADATA_PENDING_FILENAME)) {
    EXPECT_TRUE(is_complete_png_file(dataset() / record["image"].get<std::string>()));
  }
}

}  // namespace
}  // namespace ldv::recorder
