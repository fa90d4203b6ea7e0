// The recording screen's rules that need no widgets: capture directory names, status texts,
// the unmapped-keys warning, the gamepad index rule, mouse scales, the delete guard and the
// worker's error text.
#include <QDate>
#include <QDateTime>
#include <QTemporaryDir>
#include <QTime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "desktop_app/recording/tab.h"
#include "desktop_app/recording/worker.h"
#include "tests/recorder/keybinds_test_support.h"

namespace ldv::recording {
namespace {

namespace fs = std::filesystem;
using namespace recorder::testing;

TEST(CaptureNaming, EmptyNameUsesTheWindowLabelAndTheLocalTime) {
  const QDateTime when(QDate(2025, 1, 31), QTime(14, 25, 1));
  EXPECT_EQ(default_capture_name("Game | Main", when), "game_main_20250131_142501");
  // Nothing usable in the label: the slug's fallback.
  EXPECT_EQ(default_capture_name("| |", QDateTime(QDate(2024, 12, 3), QTime(9, 5, 7))), "capture_20241203_090507");
}

// File names end at 255 bytes: a long title, in any script, still gives a directory the system
// can create, cut at a character and not ending in "_".
TEST(CaptureNaming, LongTitlesAreCutToAUsableDirectoryName) {
  const QDateTime when(QDate(2025, 1, 31), QTime(14, 25, 1));
  std::string cjk;
  for (int i = 0; i < 120; ++i) cjk += "\xe6\xb8\xb8";  // 3 bytes each in UTF-8
  const std::string latin = std::string(59, 'a') + " b" + std::string(200, 'c');
  for (const std::string& title : {cjk, latin}) {
    const std::string name = default_capture_name(title, when);
    EXPECT_LE(name.size(), 200u);
    EXPECT_TRUE(QString::fromStdString(name).endsWith("_20250131_142501"));
    EXPECT_EQ(name.find("__"), std::string::npos) << name;
    QTemporaryDir tmp;
    const std::filesystem::path dir = unique_capture_dir(tmp.path().toStdString(), name);
    EXPECT_TRUE(std::filesystem::create_directories(dir)) << dir;
    EXPECT_TRUE(std::filesystem::create_directories(unique_capture_dir(tmp.path().toStdString(), name)));
  }
}

TEST(CaptureNaming, TakenNamesGetNumberedSuffixes) {
  QTemporaryDir tmp;
  const fs::path datasets = fs::path(tmp.path().toStdString()) / "datasets";
  fs::create_directories(datasets);
  EXPECT_EQ(unique_capture_dir(datasets, "  My Run! "), datasets / "my_run");

  fs::create_directories(datasets / "run");
  EXPECT_EQ(unique_capture_dir(datasets, "Run"), datasets / "run_2");
  fs::create_directories(datasets / "run_2");
  EXPECT_EQ(unique_capture_dir(datasets, "Run"), datasets / "run_3");
  // A file of that name counts as taken too.
  { std::ofstream(datasets / "solo") << "x"; }
  EXPECT_EQ(unique_capture_dir(datasets, "solo"), datasets / "solo_2");
}

TEST(RecordingTexts, StatusLines) {
  EXPECT_EQ(recording_progress_text(42, 3.25), QString::fromUtf8("Recording  •  42 frames  •  3.2s elapsed"));
  EXPECT_EQ(recording_progress_text(0, 0.0), QString::fromUtf8("Recording  •  0 frames  •  0.0s elapsed"));
  // Whole seconds, not rounded up.
  EXPECT_EQ(recording_short_status(120, 9.99), QString::fromUtf8("120f · 9s"));
  EXPECT_EQ(recording_short_status(7, 0.2), QString::fromUtf8("7f · 0s"));
  EXPECT_EQ(recording_saved_text("/p/datasets/run_2", 310, 31.04),
            QString::fromUtf8("Saved 310 frames to 'run_2'  —  31.0s total"));
  EXPECT_EQ(window_count_text(3), "Found 3 visible windows.");
  EXPECT_EQ(window_count_text(0), "No visible windows found. Open the game window and click Refresh.");
  EXPECT_EQ(listener_unavailable_text("boom"),
            "Toggle key listener unavailable: boom. Use the buttons to start or stop.");
}

TEST(RecordingTexts, UnmappedKeysWarningNamesSectionAndKey) {
  EXPECT_EQ(unmapped_keys_warning({{"Move", "Forward"}, {"Jump", "Key 1"}}),
            "Warning: 2 keybind(s) could not be mapped to this platform and will not match live input: "
            "Move/Forward, Jump/Key 1. Re-capture them in the Keybinds tab.");
}

TEST(GamepadIndex, OnlyKeybindsThatNeedAPadGetTheIndex) {
  struct Case {
    const char* what;
    recorder::KeybindList keybinds;
    int spin;
    std::optional<int> expected;
  };
  const std::vector<Case> cases = {
      {"stick delta", {section("Stick", {stick_key("Aim", "right")})}, 2, 2},
      {"gamepad button", {section("Pad", {pad_key("A", 0)}), section("Move", {keyboard_key("W", XK_W)})}, 5, 5},
      {"keyboard and mouse only",
       {section("Move", {keyboard_key("W", XK_W)}), section("Look", {mouse_delta_key()})},
       2,
       std::nullopt},
      {"index 0 with a pad", {section("Pad", {pad_key("A", 3)})}, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gamepad_index_for(c.keybinds, c.spin), c.expected) << c.what;
  }
}

TEST(MouseScales, ReadFromTheModelMapWithDefaults) {
  EXPECT_EQ(mouse_scales_from_config(Json::object()), std::make_pair(400.0, 400.0));
  EXPECT_EQ(mouse_scales_from_config(Json{{"model", {{"mouse_norm_abs_max_x", 250}}}}), std::make_pair(250.0, 400.0));
  EXPECT_EQ(mouse_scales_from_config(Json{{"model", {{"mouse_norm_abs_max_x", 120.5}, {"mouse_norm_abs_max_y", 80}}}}),
            std::make_pair(120.5, 80.0));
  EXPECT_ANY_THROW(mouse_scales_from_config(Json{{"model", {{"mouse_norm_abs_max_y", "wide"}}}}));
}

TEST(DeleteGuard, OnlyDirectoriesInsideTheDatasetsDirectory) {
  QTemporaryDir tmp;
  const fs::path root(tmp.path().toStdString());
  const fs::path datasets = root / "project" / "datasets";
  fs::create_directories(datasets / "run");
  fs::create_directories(root / "elsewhere");
  EXPECT_TRUE(is_deletable_capture(datasets, datasets / "run"));
  EXPECT_FALSE(is_deletable_capture(datasets, datasets));
  EXPECT_FALSE(is_deletable_capture(datasets, root / "elsewhere"));
  EXPECT_FALSE(is_deletable_capture(datasets, datasets / ".." / ".." / "elsewhere"));
  // A link inside the datasets directory that points out of it.
  fs::create_directory_symlink(root / "elsewhere", datasets / "link");
  EXPECT_FALSE(is_deletable_capture(datasets, datasets / "link"));
}

TEST(WorkerErrorText, KindMessageAndCauses) {
  try {
    try {
      throw LookupError("Could not find a window with id=0x1.");
    } catch (...) {
      std::throw_with_nested(RuntimeError("Recording stopped."));
    }
  } catch (const std::exception& error) {
    EXPECT_EQ(error_diagnostic_text(error),
              "RuntimeError: Recording stopped.\n  caused by: LookupError: Could not find a window with id=0x1.");
  }
  EXPECT_EQ(error_diagnostic_text(std::make_exception_ptr(std::out_of_range("index 9"))), "std::out_of_range: index 9");
}

TEST(WorkerOptions, TheJobBecomesRecordDatasetOptions) {
  RecordJob job;
  job.window_id = "0x00a00001";
  job.window_label = "Window | Test Game";
  job.save_path = "/p/datasets/run";
  job.toggle_key = input::KeyCode(0x78, std::string("x"));
  job.start_delay = 1.5;
  job.mouse_norm_abs_max_x = 250.0;
  job.mouse_norm_abs_max_y = 125.0;
  job.gamepad_index = 2;
  recorder::StopEvent stop{false};
  const recorder::KeybindList translated = {section("Move", {keyboard_key("W", XK_W)})};
  const recorder::RecordDatasetOptions options = record_options_for(job, translated, &stop);
  EXPECT_EQ(options.window_name, "Window | Test Game");
  EXPECT_EQ(options.window_id, std::optional<std::string>("0x00a00001"));
  EXPECT_EQ(options.save_path, fs::path("/p/datasets/run"));
  ASSERT_TRUE(options.exit_key);
  EXPECT_EQ(input::try_get_keycode(*options.exit_key), input::KeyCode(0x78));
  EXPECT_EQ(options.keybind_definitions, translated);
  EXPECT_EQ(options.stop_event, &stop);
  EXPECT_EQ(options.start_delay, 1.5);
  EXPECT_EQ(options.mouse_norm_abs_max_x, 250.0);
  EXPECT_EQ(options.mouse_norm_abs_max_y, 125.0);
  EXPECT_EQ(options.gamepad_joystick_index, std::optional<int>(2));
  EXPECT_FALSE(options.mouse_debug_path);
  EXPECT_EQ(options.capture_backend, "screen");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(options.quality_config));

  job.window_id.clear();
  EXPECT_FALSE(record_options_for(job, translated, &stop).window_id);
}

}  // namespace
}  // namespace ldv::recording
