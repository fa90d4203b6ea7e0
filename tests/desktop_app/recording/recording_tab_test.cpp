// The recording screen on Qt's offscreen platform: fake windows, a record function the test
// scripts (or the real record_dataset on a fake desktop), a hook layer the test presses keys
// into, and recorded message boxes.
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QRegularExpression>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QThread>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/time.h"
#include "desktop_app/keybinds/tab.h"
#include "desktop_app/recording/tab.h"
#include "desktop_app/utils/errors.h"
#include "desktop_app/utils/keys.h"
#include "recorder/keybinds_io.h"
#include "tests/desktop_app/shell_test_support.h"
#include "tests/game_input/fake_hook_layer.h"
#include "tests/recorder/recording_test_support.h"

namespace ldv::recording {
namespace {

namespace fs = std::filesystem;
using namespace recorder::testing;
using recorder::RecordDatasetOptions;
using recorder::RecordDatasetResult;

constexpr std::int64_t XK_X = 0x78;
constexpr std::int64_t XK_Y = 0x79;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A metadata.json as the recorder lays it out: one member per line.
void write_dataset(const fs::path& dir, const std::vector<double>& times) {
  std::string text = "[\n";
  for (std::size_t i = 0; i < times.size(); ++i) {
    text += "  {\n    \"frame_id\": " + std::to_string(i) + ",\n    \"ts\": " + std::to_string(times[i]) + "\n  }";
    text += i + 1 < times.size() ? ",\n" : "\n";
  }
  write_text(dir / "metadata.json", text + "]\n");
}

RecordDatasetResult saved_to(const fs::path& path) {
  RecordDatasetResult result;
  result.dataset_dir = path;
  return result;
}

// Waits on the stop flag, the way a recording in its start delay does.
RecordDatasetResult wait_for_stop(const RecordDatasetOptions& options) {
  while (!options.stop_event->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return saved_to(options.save_path);
}

class RecordingTabTest : public ::testing::Test {
 public:
  void SetUp() override {
    project = root.create("Game");
    save_keybinds(keyboard_keybinds());
    services.list_windows = [this] { return windows; };
    services.request_capture_permission = [] {};
    services.capture_key = [this](QWidget*) {
      if (during_key_capture) during_key_capture();
      return captured_key;
    };
    services.open_url = [this](const QUrl& url) { opened.push_back(url); };
    services.record = [this](const RecordDatasetOptions& options) {
      {
        std::lock_guard lock(mutex);
        seen_options = options;
      }
      return record(options);
    };
  }

  void TearDown() override {
    tab.reset();
    keybinds.reset();
    test::drain_events();
  }

  static recorder::KeybindList keyboard_keybinds() {
    return {section("Move", {keyboard_key("Forward", XK_W, "w", "linux")})};
  }
  void save_keybinds(const recorder::KeybindList& list) {
    recorder::save_keybinds_json(project.keybinds_path(), list, /*allow_empty=*/true);
  }

  void build() {
    keybinds = std::make_unique<keybinds::KeybindsTab>(project);
    tab = std::make_unique<RecordingTab>(project, keybinds.get(), nullptr, services);
    QObject::connect(tab.get(), &RecordingTab::status_changed,
                     [this](const QString& text) { header_statuses.push_back(text); });
    QObject::connect(tab.get(), &RecordingTab::activity_status_changed,
                     [this](const QString& text) { activity_statuses.push_back(text); });
    QObject::connect(tab.get(), &ui::WorkspaceTab::captures_changed, [this] { ++captures_changed; });
    test::drain_events();
  }

  bool wait_idle() {
    return QTest::qWaitFor([&] { return !tab->has_running_thread(); }, 10000);
  }
  QString status() const { return tab->status_label()->text(); }
  std::optional<RecordDatasetOptions> options_seen() {
    std::lock_guard lock(mutex);
    return seen_options;
  }
  void press(std::int64_t vk) {
    layer->keyboard.on_press(input::HookKey{vk, std::string(1, static_cast<char>(vk)), {}});
    test::drain_events();
  }
  void release(std::int64_t vk) {
    layer->keyboard.on_release(input::HookKey{vk, std::string(1, static_cast<char>(vk)), {}});
    test::drain_events();
  }

  test::ProjectsRoot root;
  projects::Project project;
  test::MessageRecorder messages;
  std::shared_ptr<testing::FakeHookLayer> layer = std::make_shared<testing::FakeHookLayer>();
  input::ScopedHookLayer installed{layer};

  std::vector<recorder::WindowInfo> windows{game_window("0x00a00001", "Game | Main")};
  std::optional<input::KeyCode> captured_key;
  std::function<void()> during_key_capture;
  std::vector<QUrl> opened;
  std::function<RecordDatasetResult(const RecordDatasetOptions&)> record = wait_for_stop;
  std::mutex mutex;
  std::optional<RecordDatasetOptions> seen_options;
  RecordingTabServices services;

  std::unique_ptr<keybinds::KeybindsTab> keybinds;
  std::unique_ptr<RecordingTab> tab;
  std::vector<QString> header_statuses;
  std::vector<QString> activity_statuses;
  int captures_changed = 0;
};

TEST_F(RecordingTabTest, StartsFillsInTheJobAndReportsFramesUntilSaved) {
  // The fake recording reports two frames and leaves a two-frame dataset behind.
  record = [](const RecordDatasetOptions& options) {
    options.status_callback("Capturing starts now.");
    options.frame_callback(1, 0.5);
    options.frame_callback(3, 1.75);
    write_dataset(options.save_path, {0.5, 1.75});
    RecordDatasetResult result;
    result.kept_samples = 3;
    return result;
  };
  build();
  ASSERT_EQ(tab->window_combo()->count(), 1);
  EXPECT_EQ(tab->window_combo()->itemText(0), "Window | Game | Main");
  EXPECT_EQ(status(), "Found 1 visible windows.");
  EXPECT_EQ(tab->toggle_key_badge()->text(), QString::fromStdString(keys::key_label(input::KeyCode(XK_X, "x"))));
  EXPECT_EQ(tab->captures_table()->rowCount(), 0);
  tab->start_delay_spin()->setValue(0.0);
  tab->gamepad_index_spin()->setValue(4);

  tab->start_recording();
  ASSERT_TRUE(tab->has_running_thread());
  EXPECT_FALSE(tab->start_button()->isEnabled());
  EXPECT_FALSE(tab->change_key_button()->isEnabled());
  EXPECT_TRUE(tab->stop_button()->isEnabled());
  EXPECT_FALSE(tab->start_delay_spin()->isEnabled()) << "the setup belongs to the running recording";
  EXPECT_FALSE(tab->window_combo()->isEnabled());
  EXPECT_EQ(tab->progress_bar()->maximum(), 0);  // busy
  ASSERT_TRUE(wait_idle());
  test::drain_events();

  EXPECT_TRUE(messages.messages.empty());
  EXPECT_EQ(header_statuses, (std::vector<QString>{QString::fromUtf8("Starting…"), QString::fromUtf8("1f · 0s"),
                                                   QString::fromUtf8("3f · 1s"), QString()}));
  EXPECT_EQ(activity_statuses, header_statuses);
  EXPECT_TRUE(tab->start_button()->isEnabled());
  EXPECT_TRUE(tab->change_key_button()->isEnabled());
  EXPECT_FALSE(tab->stop_button()->isEnabled());
  EXPECT_TRUE(tab->start_delay_spin()->isEnabled());
  EXPECT_TRUE(tab->window_combo()->isEnabled());
  EXPECT_EQ(tab->progress_bar()->maximum(), 1);
  EXPECT_EQ(tab->progress_bar()->value(), 1);
  EXPECT_EQ(tab->record_thread, nullptr);

  const auto options = options_seen();
  ASSERT_TRUE(options);
  EXPECT_EQ(options->window_id, std::optional<std::string>("0x00a00001"));
  EXPECT_EQ(options->window_name, "Window | Game | Main");
  EXPECT_EQ(options->start_delay, 0.0);
  EXPECT_EQ(options->gamepad_joystick_index, std::nullopt);  // keyboard keybinds: no pad
  EXPECT_EQ(options->mouse_norm_abs_max_x, 400.0);
  ASSERT_TRUE(options->exit_key);
  EXPECT_EQ(input::try_get_keycode(*options->exit_key), input::KeyCode(XK_X));
  ASSERT_TRUE(options->keybind_definitions);
  EXPECT_EQ(options->keybind_definitions->size(), 1u);
  // The name field was empty: <slug of the label>_<yyyyMMdd>_<HHmmss> in the datasets directory.
  EXPECT_EQ(options->save_path.parent_path(), project.datasets_dir());
  const QString name = QString::fromStdString(options->save_path.filename().string());
  EXPECT_TRUE(QRegularExpression("^window_game_main_\\d{8}_\\d{6}$").match(name).hasMatch()) << name.toStdString();

  EXPECT_TRUE(status().startsWith(QString::fromUtf8("Saved 3 frames to '%1'  —  ").arg(name))) << status().toStdString();
  ASSERT_EQ(tab->captures_table()->rowCount(), 1);
  EXPECT_EQ(tab->captures_table()->item(0, 0)->text(), name);
  EXPECT_EQ(tab->capture_total_label()->text(), "Total recorded: 2 frames in 1 capture");
}

TEST_F(RecordingTabTest, StopDuringTheStartDelaySavesNothing) {
  // The real record_dataset on a fake desktop, in real time, so the delay can be interrupted.
  FakeRecordingWorld world;
  world.windows = windows;
  record = [&world](const RecordDatasetOptions& options) {
    recorder::RecordingServices fake = world.services();
    fake.clock = perf_counter;
    fake.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
    return recorder::record_dataset(options, fake);
  };
  write_dataset(project.datasets_dir() / "run", {0.1});
  build();
  tab->capture_name_edit()->setText("  Run ");
  tab->start_delay_spin()->setValue(30.0);
  tab->start_recording();
  ASSERT_TRUE(QTest::qWaitFor([&] { return status() == "Capturing starts in 30.0 seconds..."; }, 10000))
      << status().toStdString();

  tab->stop_button()->click();
  EXPECT_EQ(status(), "Stopping after the current frame...");
  ASSERT_TRUE(wait_idle());
  test::drain_events();
  EXPECT_TRUE(status().startsWith(QString::fromUtf8("Saved 0 frames to 'run_2'  —  "))) << status().toStdString();
  EXPECT_TRUE(fs::is_directory(project.datasets_dir() / "run_2" / "frames"));
  EXPECT_FALSE(fs::exists(project.datasets_dir() / "run_2" / "metadata.json"));
  EXPECT_TRUE(messages.messages.empty());
  EXPECT_EQ(header_statuses.back(), QString());
}

TEST_F(RecordingTabTest, RefusalsBeforeAnythingStarts) {
  struct Case {
    const char* what;
    std::function<void(RecordingTabTest&)> arrange;        // before the screens are built
    std::function<void(keybinds::KeybindsTab&)> edit;      // in the keybinds screen afterwards
    const char* title;
    std::string text_prefix;
  };
  const std::string not_ready =
      "Configure at least one keybind section with at least one action before recording a dataset.";
  const std::vector<Case> cases = {
      {"no windows", [](RecordingTabTest& t) { t.windows.clear(); }, nullptr, "No Window Selected",
       "Select a visible window first."},
      {"no keybinds file", [](RecordingTabTest& t) { fs::remove(t.project.keybinds_path()); }, nullptr,
       "Invalid Keybinds", not_ready},
      {"a section without keys", [](RecordingTabTest& t) { t.save_keybinds({section("Move", {})}); }, nullptr,
       "Invalid Keybinds", not_ready},
      {"duplicate section names", nullptr,
       [](keybinds::KeybindsTab& screen) {
         // Renamed in the keybinds screen, which saves when recording starts.
         screen.add_section();
         QLineEdit* name = screen.section_name_edit();
         name->selectAll();
         QTest::keyClicks(name, "Move");
       },
       "Invalid Keybinds", "Duplicate keybind section name"},
      {"capture permission refused",
       [](RecordingTabTest& t) {
         t.services.request_capture_permission = [] {
           throw recorder::CapturePermissionError("Screen Recording denied");
         };
       },
       nullptr, "Recording Setup Failed", errors::SCREEN_RECORDING_DENIED_MESSAGE},
      {"broken training configuration",
       [](RecordingTabTest& t) { write_text(t.project.config_path(), "{ not json"); }, nullptr,
       "Recording Setup Failed", ""},
  };
  const RecordingTabServices original = services;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    project = root.create(std::string("Refusal ") + c.what);
    save_keybinds(keyboard_keybinds());
    windows = {game_window()};
    services = original;
    messages.messages.clear();
    if (c.arrange) c.arrange(*this);
    build();
    if (c.edit) c.edit(*keybinds);

    tab->start_recording();
    EXPECT_FALSE(tab->has_running_thread());
    ASSERT_EQ(messages.messages.size(), 1u);
    EXPECT_EQ(messages.messages[0].title, c.title);
    EXPECT_TRUE(messages.messages[0].text.startsWith(QString::fromStdString(c.text_prefix)))
        << messages.messages[0].text.toStdString();
    EXPECT_TRUE(tab->start_button()->isEnabled());
    EXPECT_FALSE(tab->stop_button()->isEnabled());
    EXPECT_FALSE(options_seen());
  }
}

TEST_F(RecordingTabTest, GamepadIndexOnlyWhenTheKeybindsNeedAPad) {
  struct Case {
    const char* what;
    recorder::KeybindList keybinds;
    std::optional<int> expected;
  };
  const std::vector<Case> cases = {
      {"stick delta", {section("Aim", {stick_key("Stick", "right")})}, 2},
      {"gamepad button", {section("Pad", {pad_key("A", 0)})}, 2},
      {"keyboard and mouse", {section("Move", {keyboard_key("W", XK_W, "w", "linux")}), section("Look", {mouse_delta_key()})}, std::nullopt},
  };
  record = [](const RecordDatasetOptions& options) { return saved_to(options.save_path); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    project = root.create(std::string("Pad ") + c.what);
    save_keybinds(c.keybinds);
    build();
    tab->gamepad_index_spin()->setValue(2);
    tab->start_recording();
    ASSERT_TRUE(wait_idle());
    const auto options = options_seen();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->gamepad_joystick_index, c.expected);
  }
}

TEST_F(RecordingTabTest, WorkerWarnsAboutKeysThatDoNotTranslateAndReportsErrors) {
  // A Windows key number without a label has no counterpart here.
  save_keybinds({section("Move", {keyboard_key("Bracket", 0xDB, std::nullopt, "win32")})});
  std::atomic<bool> fail{false};
  record = [&fail](const RecordDatasetOptions& options) -> RecordDatasetResult {
    while (!options.stop_event->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (fail) throw LookupError("Could not find a window with id=0x00a00001.");
    return saved_to(options.save_path);
  };
  build();
  fail = true;
  tab->start_recording();
  ASSERT_TRUE(QTest::qWaitFor([&] { return status().startsWith("Warning: "); }, 10000));
  EXPECT_EQ(status(),
            "Warning: 1 keybind(s) could not be mapped to this platform and will not match live input: "
            "Move/Bracket. Re-capture them in the Keybinds tab.");
  tab->stop_recording();
  ASSERT_TRUE(wait_idle());
  test::drain_events();
  EXPECT_EQ(status(), "Recording failed.");
  EXPECT_EQ(tab->progress_bar()->maximum(), 1);
  EXPECT_EQ(tab->progress_bar()->value(), 0);
  ASSERT_EQ(messages.messages.size(), 1u);
  EXPECT_EQ(messages.messages[0].kind, ui::MessageKind::Critical);
  EXPECT_EQ(messages.messages[0].title, "Recording Failed");
  EXPECT_EQ(messages.messages[0].text, "LookupError: Could not find a window with id=0x00a00001.");
  EXPECT_TRUE(tab->start_button()->isEnabled());
}

TEST_F(RecordingTabTest, WindowListing) {
  windows = {game_window("0x1", "One"), game_window("0x2", "Two")};
  build();
  ASSERT_EQ(tab->window_combo()->count(), 2);
  EXPECT_EQ(tab->window_combo()->itemData(1).toString(), "0x2");
  EXPECT_EQ(tab->window_combo()->itemData(1, Qt::ToolTipRole).toString(),
            QString::fromStdString(windows[1].describe()));
  EXPECT_EQ(status(), "Found 2 visible windows.");

  windows.clear();
  tab->refresh_windows_button()->click();
  EXPECT_EQ(tab->window_combo()->count(), 0);
  EXPECT_EQ(status(), "No visible windows found. Open the game window and click Refresh.");

  services.list_windows = [] () -> std::vector<recorder::WindowInfo> {
    throw PermissionError("Screen Recording permission is required");
  };
  TearDown();
  windows = {game_window()};
  build();
  EXPECT_EQ(tab->window_combo()->count(), 0);
  EXPECT_EQ(status(), errors::SCREEN_RECORDING_DENIED_MESSAGE);
  EXPECT_EQ(tab->status_label()->toolTip(), errors::SCREEN_RECORDING_DENIED_MESSAGE);
  EXPECT_TRUE(tab->refresh_windows_button()->isEnabled());
}

TEST_F(RecordingTabTest, SavedCapturesTableRevealAndDelete) {
  const fs::path datasets = project.datasets_dir();
  write_dataset(datasets / "Beta", {0.25});
  write_text(datasets / "Beta" / "quality_index.json", R"({"kept_samples": 5})");
  write_dataset(datasets / "alpha", {0.5, 1.25});
  write_text(datasets / "alpha" / "features.pt", "x");
  fs::create_directories(datasets / "not_a_dataset");
  build();
  EXPECT_GE(captures_changed, 1);

  QTableWidget* table = tab->captures_table();
  ASSERT_EQ(table->rowCount(), 2);
  auto row = [table](int r) {
    QStringList cells;
    for (int c = 0; c < table->columnCount(); ++c) cells << table->item(r, c)->text();
    cells.removeLast();  // modification time
    return cells;
  };
  EXPECT_EQ(row(0), (QStringList{"alpha", "2", "1.2s", "Yes"}));
  EXPECT_EQ(row(1), (QStringList{"Beta", "5", "0.2s", "No"}));
  EXPECT_EQ(tab->capture_total_label()->text(), "Total recorded: 7 frames in 2 captures");
  EXPECT_EQ(table->editTriggers(), QAbstractItemView::NoEditTriggers);

  // Nothing selected: nothing happens.
  tab->delete_selected_capture();
  tab->reveal_selected_capture();
  EXPECT_TRUE(messages.messages.empty());
  EXPECT_TRUE(opened.empty());

  table->selectRow(0);
  EXPECT_EQ(tab->selected_capture_path(), datasets / "alpha");
  tab->reveal_selected_capture();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString((datasets / "alpha").string())));

  messages.answer = false;
  tab->delete_selected_capture();
  ASSERT_EQ(messages.messages.size(), 1u);
  EXPECT_EQ(messages.messages[0].kind, ui::MessageKind::Question);
  EXPECT_EQ(messages.messages[0].title, "Delete Capture");
  EXPECT_EQ(messages.messages[0].text, "Delete capture 'alpha'?");
  EXPECT_TRUE(fs::exists(datasets / "alpha"));

  messages.answer = true;
  const int refreshes = captures_changed;
  tab->delete_selected_capture();
  EXPECT_FALSE(fs::exists(datasets / "alpha"));
  EXPECT_EQ(table->rowCount(), 1);
  EXPECT_EQ(captures_changed, refreshes + 1);
  EXPECT_EQ(tab->capture_total_label()->text(), "Total recorded: 5 frames in 1 capture");

  // A row that points outside the project's datasets is refused.
  const fs::path outside = root.path() / "elsewhere";
  fs::create_directories(outside);
  table->item(0, 0)->setData(Qt::UserRole, QString::fromStdString(outside.string()));
  table->selectRow(0);
  messages.messages.clear();
  tab->delete_selected_capture();
  ASSERT_EQ(messages.messages.size(), 1u);
  EXPECT_EQ(messages.messages[0].kind, ui::MessageKind::Warning);
  EXPECT_EQ(messages.messages[0].title, "Delete Blocked");
  EXPECT_EQ(messages.messages[0].text, "Only datasets inside this project can be deleted.");
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(RecordingTabTest, ToggleKeyStartsAndStopsOnlyWhileVisible) {
  build();
  ASSERT_NE(tab->toggle_listener(), nullptr);
  tab->start_delay_spin()->setValue(0.0);

  // Hidden behind another workspace page: nothing.
  press(XK_X);
  release(XK_X);
  EXPECT_FALSE(tab->has_running_thread());

  tab->show();
  press(XK_X);
  ASSERT_TRUE(tab->has_running_thread());
  for (int repeat = 0; repeat < 4; ++repeat) press(XK_X);  // key repeat: still the same recording
  EXPECT_FALSE(tab->record_worker()->stop_requested());
  release(XK_X);
  press(XK_X);  // the second press stops it
  // A worker that had no frame to finish may already have saved by the time the status is read.
  const QString after_stop = status();
  EXPECT_TRUE(after_stop == "Stopping after the current frame..." || after_stop.startsWith("Saved 0 frames to "))
      << after_stop.toStdString();
  ASSERT_TRUE(wait_idle());
  test::drain_events();
  EXPECT_TRUE(status().startsWith("Saved 0 frames to ")) << status().toStdString();
  EXPECT_TRUE(messages.messages.empty());
}

TEST_F(RecordingTabTest, ChoosingTheToggleKeySuspendsTheListener) {
  build();
  tab->show();
  // The user presses the current toggle key while the capture dialog is open, then captures "y".
  bool suspended_during_dialog = false;
  during_key_capture = [&] {
    suspended_during_dialog = tab->toggle_listener()->is_suspended();
    press(XK_X);
    release(XK_X);
  };
  captured_key = input::KeyCode(XK_Y, "y", "linux");
  tab->change_key_button()->click();
  test::drain_events();
  EXPECT_TRUE(suspended_during_dialog);
  EXPECT_FALSE(tab->toggle_listener()->is_suspended());
  EXPECT_FALSE(tab->has_running_thread());
  EXPECT_EQ(tab->toggle_key(), input::KeyCode(XK_Y));
  EXPECT_EQ(tab->toggle_key_badge()->text(), QString::fromStdString(keys::key_label(*captured_key)));
  EXPECT_EQ(tab->toggle_listener()->target_vk(), std::optional<std::int64_t>(XK_Y));

  // Cancelled: the key stays and the listener is back.
  during_key_capture = nullptr;
  captured_key.reset();
  tab->choose_toggle_key();
  EXPECT_EQ(tab->toggle_key(), input::KeyCode(XK_Y));

  press(XK_X);
  EXPECT_FALSE(tab->has_running_thread());
  press(XK_Y);
  EXPECT_TRUE(tab->has_running_thread());
  tab->stop_recording();
  ASSERT_TRUE(wait_idle());
}

TEST_F(RecordingTabTest, ListenerUnavailableIsExplainedAndButtonsStillWork) {
  input::ScopedHookLayer none(nullptr, "no X display is set (DISPLAY is empty).");
  build();
  EXPECT_EQ(tab->toggle_listener(), nullptr);
  EXPECT_EQ(status(),
            "Toggle key listener unavailable: The toggle key listener needs the global keyboard hook: no X display "
            "is set (DISPLAY is empty). Use the buttons to start or stop.");
  tab->start_button()->click();
  ASSERT_TRUE(tab->has_running_thread());
  tab->stop_button()->click();
  ASSERT_TRUE(wait_idle());
}

TEST_F(RecordingTabTest, DestroyedWhileRecordingDoesNotWaitForTheThread) {
  std::atomic<bool> returned{false};
  std::atomic<bool> release_recording{false};
  record = [&](const RecordDatasetOptions& options) {
    // Keeps running after the stop request until the test lets it go.
    while (!options.stop_event->load() || !release_recording.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    returned = true;
    return saved_to(options.save_path);
  };
  build();
  tab->start_recording();
  QThread* thread = tab->record_thread;
  RecordWorker* worker = tab->record_worker();
  ASSERT_NE(thread, nullptr);
  // Both objects die on other threads' schedules: watch them through their destroyed signals.
  std::atomic<bool> thread_deleted{false};
  std::atomic<bool> worker_deleted{false};
  QObject::connect(thread, &QObject::destroyed, [&] { thread_deleted = true; });
  QObject::connect(worker, &QObject::destroyed, [&] { worker_deleted = true; });
  tab.reset();  // returns although the recording has not ended
  EXPECT_FALSE(returned);
  EXPECT_TRUE(worker->stop_requested());  // alive until the recording is let go
  release_recording = true;
  // The thread ends on its own and deletes itself and the worker.
  ASSERT_TRUE(QTest::qWaitFor([&] { return thread_deleted.load() && worker_deleted.load(); }, 10000));
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace ldv::recording
