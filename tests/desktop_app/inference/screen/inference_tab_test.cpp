// The inference screen on Qt's offscreen platform with real saved models: re-bindings and
// thresholds kept as per-model overrides, the start refusals, imported projects, capabilities,
// and whole runs through the real worker and live loop with fake input and capture back ends.
// Tensor headers come before Qt's: Qt defines "slots" as a macro.
#include <ATen/ATen.h>

#include "models/io/archive.h"
#include "models/v1/features/frozen_feature_extractor.h"
#include "models/v1/features/model_fetch.h"
#include "models/v1/features/vit_backbone.h"
#include "models/v1/inference/live_runtime.h"
#include "models/v1/model/model_config.h"
#include "models/v1/model/policy_model.h"
#include "models/v1/training/loop/checkpoint_writer.h"
#include "runtime/live/live_loop.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QRegularExpression>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>

#include <atomic>
#include <QTableWidget>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "common/json.h"
#include "desktop_app/inference/tab.h"
#include "desktop_app/inference/worker.h"
#include "desktop_app/utils/keys.h"
#include "game_input/hook/hook_layer.h"
#include "game_input/input_library.h"
#include "game_input/native/output_backends.h"
#include "recorder/capture/window_capture.h"
#include "recorder/keybinds_io.h"
#include "tests/desktop_app/dialog_script.h"
#include "tests/desktop_app/shell_test_support.h"
#include "tests/game_input/fake_hook_layer.h"

namespace ldv::inference {
namespace {

namespace fs = std::filesystem;
using test::DialogScript;

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

Json read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Json::parse(in);
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Space as the key capture dialog reads it here, so re-capturing it gives the trained code.
input::KeyCode captured_space() { return keys::keycode_from_qt_fields({Qt::Key_Space, " ", 0, false}); }

recorder::KeyBinding keyboard(const std::string& name, const input::KeyCode& code) {
  recorder::KeyBinding key;
  key.name = name;
  key.type = recorder::KeyType::keyboard;
  key.code = code;
  return key;
}

// Move [W, Jump=Space], Fire [Shoot=left button], Aim [mouse motion].
recorder::KeybindList game_keybinds() {
  recorder::KeyBinding shoot;
  shoot.name = "Shoot";
  shoot.type = recorder::KeyType::mouse;
  shoot.button = "left";
  recorder::KeyBinding look;
  look.name = "Look";
  look.type = recorder::KeyType::mouse_delta;
  return {{"Move", {keyboard("W", input::KeyCode(119, std::string("w"), std::string("linux"))),
                    keyboard("Jump", captured_space())},
           true},
          {"Fire", {shoot}, true},
          {"Aim", {look}, true}};
}

// Rows of the action table for game_keybinds().
constexpr int W_ROW = 0, JUMP_ROW = 1, SHOOT_ROW = 2, LOOK_ROW = 3;

DialogScript::Step choose(const QString& item) {
  return [item](QDialog* dialog) {
    static_cast<QInputDialog*>(dialog)->setTextValue(item);
    dialog->accept();
  };
}

DialogScript::Step press_space() {
  return [](QDialog* dialog) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
    QApplication::sendEvent(dialog, &press);
  };
}

class InferenceTabTest : public ::testing::Test {
 protected:
  void SetUp() override { project = root.create("Game"); }

  // The checkpoint's configuration: Move calibrated (W at 0.0), Fire without thresholds.
  static Json checkpoint_config() {
    Json config = parse_json(R"({"inference": {
        "binary_thresholds": {"Move": [0.0, 0.7]},
        "binary_threshold_stats": {"Move": [null, {"precision": 0.9, "recall": 0.8, "predicted_rate": 0.125}]}}})");
    config["keybinds"] = recorder::serialize_keybinds(game_keybinds());
    return config;
  }

  // A saved model whose model file is a small archive: what the screen reads of it is its
  // version and configuration.
  fs::path save_model(const projects::Project& target, const std::string& slug, const std::string& payload_version = "v1") {
    const fs::path dir = target.trained_models_dir() / slug;
    models::io::ArchiveDict payload;
    payload.set(std::string("model_version"), payload_version);
    payload.set(std::string("config"), models::io::from_json(checkpoint_config()));
    payload.set(std::string("model_state"), models::io::ArchiveDict{});
    fs::create_directories(dir);
    models::io::save_archive(dir / "model.pt", payload);
    write_metadata(dir, slug);
    return dir;
  }

  static void write_metadata(const fs::path& dir, const std::string& name) {
    write_text(dir / "trained_model.json",
               Json{{"name", name}, {"model_version", "v1"}, {"created_at", "2024-05-01T09:30:12Z"},
                    {"model_file", "model.pt"}}
                       .dump(2));
  }

  static std::vector<recorder::WindowInfo> one_window() {
    recorder::WindowInfo window;
    window.id = "0x0a00001";
    window.title = "Game";
    window.app_name = "Window";
    window.bounds = {0, 0, 64, 48};
    window.backend = "wmctrl";
    return {window};
  }

  std::unique_ptr<InferenceTab> make_tab(InferenceTabServices services = {}, const projects::Project* target = nullptr) {
    if (!services.list_windows) services.list_windows = [] { return one_window(); };
    auto tab = std::make_unique<InferenceTab>(target ? *target : project, nullptr, nullptr, std::move(services));
    QCoreApplication::processEvents();  // the first refresh of models and windows
    return tab;
  }

  static void select_row(InferenceTab& tab, int row) { tab.action_table()->selectRow(row); }

  test::ProjectsRoot root;
  projects::Project project;
  test::MessageRecorder messages;
};

TEST_F(InferenceTabTest, ABindingChangeIsSavedAtOnceAndOnlyWhileItDiffersFromTraining) {
  const fs::path metadata = save_model(project, "run") / "trained_model.json";
  auto tab = make_tab();
  ASSERT_EQ(tab->model_combo()->count(), 1);
  EXPECT_EQ(tab->model_combo()->itemText(0), "run  -  2024-05-01T09:30:12Z  -  0.0 MB");
  EXPECT_TRUE(tab->log_view()->toPlainText().contains("Loaded runtime action copy from trained_models/run/model.pt.\n"
                                                      "Found 1 visible windows."));
  ASSERT_EQ(tab->action_table()->rowCount(), 4);
  EXPECT_EQ(tab->action_table()->item(JUMP_ROW, 2)->text(), "Keyboard");
  EXPECT_EQ(tab->action_table()->item(SHOOT_ROW, 2)->text(), "Mouse Button");
  EXPECT_EQ(tab->action_table()->item(LOOK_ROW, 2)->text(), "Mouse Delta");
  EXPECT_EQ(tab->action_table()->item(LOOK_ROW, 4)->text(), "N/A");

  const auto rebind_jump_to_right_button = [&] {
    DialogScript script;
    script.then("Change Binding", choose("Mouse button")).then("Change Binding", choose("right"));
    select_row(*tab, JUMP_ROW);
    tab->change_selected_binding();
  };
  rebind_jump_to_right_button();
  EXPECT_EQ(tab->status_label()->text(), "Re-bound runtime action to mouse button.");
  EXPECT_EQ(tab->action_table()->item(JUMP_ROW, 2)->text(), "Mouse Button");
  EXPECT_EQ(tab->action_table()->item(JUMP_ROW, 3)->text(), "right");
  EXPECT_EQ(tab->action_table()->currentRow(), JUMP_ROW) << "the row stays selected";
  EXPECT_EQ(read_json(metadata)["binding_overrides"],
            parse_json(R"({"Move": {"Jump": {"type": "mouse", "button": "right"}}})"));
  EXPECT_EQ(read_json(metadata)["name"], "run") << "the rest of the file is kept";

  tab->reset_inference_keybinds();
  EXPECT_FALSE(read_json(metadata).contains("binding_overrides"));
  EXPECT_EQ(tab->action_table()->item(JUMP_ROW, 2)->text(), "Keyboard");

  rebind_jump_to_right_button();
  ASSERT_TRUE(read_json(metadata).contains("binding_overrides"));
  {
    DialogScript script;
    script.then("Change Binding", choose("Keyboard key")).then("Capture Key", press_space());
    select_row(*tab, JUMP_ROW);
    tab->change_selected_binding();
  }
  EXPECT_EQ(tab->status_label()->text(), "Re-bound runtime action to keyboard key.");
  EXPECT_FALSE(read_json(metadata).contains("binding_overrides")) << "back to the trained key";

  // A cancelled choice changes nothing; mouse motion cannot be re-bound.
  {
    DialogScript script;
    script.then("Change Binding", [](QDialog* dialog) { dialog->reject(); });
    select_row(*tab, W_ROW);
    tab->change_selected_binding();
  }
  EXPECT_EQ(tab->runtime_config().inference_keybinds, tab->runtime_config().training_keybinds);
  select_row(*tab, LOOK_ROW);
  tab->change_selected_binding();
  ASSERT_EQ(messages.messages.size(), 1u);
  EXPECT_EQ(messages.messages[0].title, "Binding Locked");

  // The saved override is applied when the model is loaded again.
  rebind_jump_to_right_button();
  auto reloaded = make_tab();
  EXPECT_EQ(reloaded->action_table()->item(JUMP_ROW, 3)->text(), "right");
}

TEST_F(InferenceTabTest, ThresholdsAreWrittenOnlyBySaveAndResetRestoresTheCheckpoint) {
  const fs::path metadata = save_model(project, "run") / "trained_model.json";
  auto tab = make_tab();
  ASSERT_NE(tab->threshold_box(W_ROW), nullptr);
  EXPECT_DOUBLE_EQ(tab->threshold_box(W_ROW)->value(), 0.001) << "0.0 in the checkpoint";
  EXPECT_DOUBLE_EQ(tab->threshold_box(JUMP_ROW)->value(), 0.7);
  EXPECT_DOUBLE_EQ(tab->threshold_box(SHOOT_ROW)->value(), 0.5) << "a section without thresholds";
  EXPECT_EQ(tab->threshold_box(LOOK_ROW), nullptr);
  EXPECT_EQ(tab->threshold_box(JUMP_ROW)->toolTip(),
            "Calibrated threshold\nPrecision: 0.900\nRecall: 0.800\nPredicted rate: 0.125\nQuality: unknown");
  EXPECT_EQ(tab->threshold_box(W_ROW)->toolTip(), "Per-action probability threshold used during inference.");

  const std::string before = read_json(metadata).dump();
  tab->threshold_box(JUMP_ROW)->setValue(0.25);
  tab->threshold_box(SHOOT_ROW)->setValue(0.333);
  EXPECT_EQ(read_json(metadata).dump(), before) << "nothing is written before Save Thresholds";

  tab->save_inference_thresholds();
  EXPECT_EQ(tab->status_label()->text(), "Saved threshold overrides for 'run'.");
  EXPECT_EQ(read_json(metadata)["binary_threshold_overrides"], parse_json(R"({"Move": [0.0, 0.25], "Fire": [0.333]})"));

  tab->reset_inference_thresholds();
  EXPECT_EQ(tab->status_label()->text(), "Reset action thresholds from the selected trained model checkpoint.");
  EXPECT_DOUBLE_EQ(tab->threshold_box(JUMP_ROW)->value(), 0.7);
  EXPECT_DOUBLE_EQ(tab->threshold_box(SHOOT_ROW)->value(), 0.5);
  EXPECT_EQ(read_json(metadata)["binary_threshold_overrides"], parse_json(R"({"Move": [0.0, 0.25], "Fire": [0.333]})"))
      << "resetting writes nothing";

  // Saved overrides come back with the model.
  auto reloaded = make_tab();
  EXPECT_DOUBLE_EQ(reloaded->threshold_box(JUMP_ROW)->value(), 0.25);
  EXPECT_TRUE(messages.messages.empty());
}

TEST_F(InferenceTabTest, AModelOfAnotherVersionIsShownAsAnErrorAndCannotStart) {
  save_model(project, "old", "v2");
  auto tab = make_tab();
  ASSERT_EQ(tab->model_combo()->count(), 1);
  EXPECT_TRUE(tab->log_view()->toPlainText().contains(
      "Could not load trained model action config: Saved model uses model version 'v2', but this project uses 'v1'."));
  EXPECT_EQ(tab->action_table()->rowCount(), 0);
  EXPECT_FALSE(tab->start_button()->isEnabled());
  EXPECT_TRUE(tab->capabilities_hint()->isVisibleTo(tab.get()));

  // A loadable model next to it: Start becomes available once it is selected.
  save_model(project, "good");
  tab->refresh_checkpoints();
  tab->model_combo()->setCurrentIndex(tab->model_combo()->findText("good", Qt::MatchStartsWith));
  EXPECT_TRUE(tab->start_button()->isEnabled());
}

TEST_F(InferenceTabTest, StartRefusalsShowTheirBoxes) {
  enum class Setup { NoModel, ModelFileGone, NoWindow };
  struct Case {
    const char* name;
    Setup setup;
    QString title, text_start;
  };
  const Case cases[] = {
      {"no saved model", Setup::NoModel, "No Trained Model Selected", "Select a trained model first."},
      {"model file gone after listing", Setup::ModelFileGone, "Trained Model Missing",
       "Selected trained model file not found:\n"},
      {"no window", Setup::NoWindow, "No Window Selected", "Select a visible window first."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(project.trained_models_dir());
    messages.messages.clear();
    if (c.setup != Setup::NoModel) save_model(project, "run");
    InferenceTabServices services;
    const bool windows = c.setup != Setup::NoWindow;
    services.list_windows = [windows] { return windows ? one_window() : std::vector<recorder::WindowInfo>{}; };
    auto tab = make_tab(std::move(services));
    if (c.setup == Setup::ModelFileGone) fs::remove(project.trained_models_dir() / "run" / "model.pt");
    tab->start_inference();
    ASSERT_EQ(messages.messages.size(), 1u);
    EXPECT_EQ(messages.messages[0].kind, ui::MessageKind::Warning);
    EXPECT_EQ(messages.messages[0].title, c.title);
    EXPECT_TRUE(messages.messages[0].text.startsWith(c.text_start)) << messages.messages[0].text.toStdString();
    EXPECT_FALSE(tab->has_running_thread());
  }
}

TEST_F(InferenceTabTest, AnImportedProjectKeepsItsModelsAsTheyCame) {
  const projects::Project imported = root.create_inference_only("Imported");
  const fs::path dir = save_model(imported, "shipped");
  auto tab = make_tab({}, &imported);
  EXPECT_TRUE(tab->is_imported());
  for (QPushButton* button : {tab->refresh_models_button(), tab->rename_button(), tab->delete_button()}) {
    EXPECT_TRUE(button->isHidden()) << button->text().toStdString();
  }
  EXPECT_FALSE(tab->refresh_windows_button()->isHidden());
  tab->rename_selected_model();
  tab->delete_selected_model();
  EXPECT_TRUE(messages.messages.empty()) << "no dialog, no question";
  EXPECT_TRUE(fs::exists(dir / "model.pt"));
  EXPECT_EQ(read_json(dir / "trained_model.json")["name"], "shipped");

  // An own project with provenance counts as imported too; a plain one does not.
  EXPECT_TRUE(is_imported_project(root.set_imported_from(project, Json{{"original_slug", "x"}})));
  EXPECT_FALSE(is_imported_project(root.set_imported_from(project, Json::object())));
}

TEST_F(InferenceTabTest, CapabilityBoxesFollowTheProjectsEnabledFlags) {
  save_model(project, "run");
  recorder::KeybindList saved = game_keybinds();
  saved.erase(saved.begin() + 2);  // Aim is not in the project's keybinds any more
  saved[1].enabled = false;        // Fire is switched off
  recorder::save_keybinds_json(project.keybinds_path(), saved);
  auto tab = make_tab();
  std::vector<std::pair<std::string, bool>> boxes;
  for (const auto& [name, box] : tab->capability_boxes()) boxes.emplace_back(name, box->isChecked());
  EXPECT_EQ(boxes, (std::vector<std::pair<std::string, bool>>{{"Move", true}, {"Fire", false}, {"Aim", true}}));
  EXPECT_FALSE(tab->capabilities_hint()->isVisibleTo(tab.get()));

  fs::remove_all(project.trained_models_dir());
  tab->refresh_checkpoints();
  EXPECT_TRUE(tab->capability_boxes().empty());
  EXPECT_EQ(tab->status_label()->text(), "No saved trained models found in this project.");
  EXPECT_FALSE(tab->start_button()->isEnabled());
}

TEST(InferenceTexts, StatusAndNumbers) {
  EXPECT_EQ(running_status_text(25, 2.0, 7), "Running  -  25 frames  -  12.5 fps  -  7 actions sent");
  EXPECT_EQ(running_status_text(1, 0.0, 0), "Running  -  1 frames  -  1000000.0 fps  -  0 actions sent");
  EXPECT_EQ(mouse_scale_status(400.0, 437.5, std::nullopt),
            "Mouse regression scale: x=400px, y=437.5px; no extra per-frame clamp.");
  EXPECT_EQ(mouse_scale_status(400.0, 400.0, 40), "Mouse regression scale: x=400px, y=400px; delta <= 40px/frame.");
  domain::ThresholdMap thresholds{{"Move", {0.2}}};
  set_threshold(thresholds, "Move", 2, 3, 0.12345678);
  EXPECT_EQ(thresholds.at("Move"), (std::vector<double>{0.2, 0.5, 0.123457}));
  EXPECT_DOUBLE_EQ(spin_threshold(thresholds, "Move", 0), 0.2);
  EXPECT_DOUBLE_EQ(spin_threshold({{"Move", {1.0}}}, "Move", 0), 0.999);
  EXPECT_DOUBLE_EQ(spin_threshold(thresholds, "Other", 0), 0.5);
}

// ---- whole runs through the worker and the live loop ----

// A random-weight backbone of the real layout, written once for the suite: the runtime is built
// as in the app, and each frame's features are then a fixed stand-in (no backbone pass).
class InferenceRunTest : public InferenceTabTest {
 protected:
  static void SetUpTestSuite() {
    backbone_dir_ = new QTemporaryDir;
    const fs::path dir(backbone_dir_->path().toStdString());
    Json header = Json::object();
    std::vector<at::Tensor> tensors;
    std::uint64_t offset = 0;
    for (const auto& [name, shape] : models::v1::vit_weight_layout()) {
      at::Tensor t = at::randn(shape).mul(0.02);
      header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {offset, offset + t.numel() * 4}}};
      offset += static_cast<std::uint64_t>(t.numel()) * 4;
      tensors.push_back(t);
    }
    const std::string text = header.dump();
    std::ofstream out(dir / "model.safetensors", std::ios::binary);
    const std::uint64_t length = text.size();
    out.write(reinterpret_cast<const char*>(&length), 8);
    out << text;
    for (const auto& t : tensors) out.write(static_cast<const char*>(t.data_ptr()), t.numel() * 4);
    out.close();
    write_text(dir / "config.json",
               R"({"architecture": "vit_small_patch16_dinov3", "pretrained_cfg": {"input_size": [3, 256, 256],
 "interpolation": "bicubic", "crop_pct": 1.0, "crop_mode": "center", "mean": [0.485, 0.456, 0.406],
 "std": [0.229, 0.224, 0.225]}})");
  }
  static void TearDownTestSuite() {
    delete backbone_dir_;
    backbone_dir_ = nullptr;
  }

  void SetUp() override {
    InferenceTabTest::SetUp();
    save_run_model(std::nullopt);
  }

  // A real saved model: a small policy network trained on nothing, with the training data's
  // frame interval when given.
  void save_run_model(std::optional<double> median_dt) {
    models::v1::ModelConfig config;
    config.d_model = 32;
    config.nhead = 2;
    config.ff_dim = 64;
    config.num_layers = 1;
    config.max_seq_len = 8;
    models::v1::TransformerPolicyModel model = models::v1::build_policy_model(config, game_keybinds());
    Json full = checkpoint_config();
    full["model_version"] = "v1";
    full["data"] = {{"context_len", 4}};
    if (median_dt) full["data"]["median_dt"] = *median_dt;
    full["model"] = config.to_json();
    const fs::path dir = project.trained_models_dir() / "run";
    fs::create_directories(dir);
    models::v1::save_model_artifact(dir / "model.pt", *model, full, Json::object(), [](const std::string&) {});
    write_metadata(dir, "run");
  }

  InferenceTabServices services(double countdown_s) {
    InferenceTabServices services;
    services.countdown_s = countdown_s;
    const fs::path dir(backbone_dir_->path().toStdString());
    services.worker_hooks.make_runtime = [dir](const fs::path& checkpoint, const recorder::KeybindList& keybinds,
                                               const c10::Device& device, models::v1::LiveRuntimeOptions& options) {
      options.make_extractor = [dir](const std::function<void(const std::string&)>&) {
        return std::make_unique<models::v1::FrozenFeatureExtractor>(
            models::v1::FeatureModelFiles{dir / "config.json", dir / "model.safetensors"});
      };
      auto runtime = models::v1::LiveInferenceRuntime::from_checkpoint(checkpoint, keybinds, device, options);
      const std::int64_t dim = runtime->model()->config.feature_dim;
      runtime->feature_function = [dim](const image::Image&) { return at::zeros({dim}); };
      return runtime;
    };
    services.worker_hooks.prepare_loop = [this](runtime::LiveLoop& loop) {
      loop.make_input = [this] {
        input::InputLibrary::Options options;
        options.keyboard =
            std::make_shared<input::KeyboardController>([this] { return std::make_unique<SentKeyboard>(*this); });
        options.mouse = std::make_shared<input::MouseController>([this] { return std::make_unique<SentMouse>(*this); });
        // The monitor listens through a fake hook layer: the pause key is never held.
        input::InputStateMonitor::Sources sources;
        sources.hook_layer = [] { return std::make_shared<testing::FakeHookLayer>(); };
        options.monitor = std::make_shared<input::InputStateMonitor>(std::move(sources));
        {
          std::lock_guard<std::mutex> lock(mutex_);
          monitor_ = options.monitor;
        }
        return std::make_unique<input::InputLibrary>(std::move(options));
      };
      // The stand-in window never has the focus; the loop must not wait for it.
      loop.make_focus_probe = nullptr;
      loop.make_capture = [] {
        recorder::CaptureServices capture;
        capture.list_windows = [](bool) { return one_window(); };
        capture.create_grabber = [] { return std::make_unique<FlatGrabber>(); };
        return recorder::WindowCapture(recorder::CaptureBackend::Screen, true, std::nullopt, capture);
      };
    };
    return services;
  }

  void note(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(call);
  }
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

  struct FlatGrabber : recorder::ScreenGrabber {
    image::Image grab(const recorder::ScreenRegion& region) override {
      return image::Image(std::max(region.width, 1), std::max(region.height, 1), image::PixelMode::Rgb);
    }
  };
  struct SentKeyboard : input::KeyboardBackend {
    explicit SentKeyboard(InferenceRunTest& test) : test(test) {}
    void press(int vk) override { test.note("key press " + std::to_string(vk)); }
    void release(int vk) override { test.note("key release " + std::to_string(vk)); }
    void tap(int vk) override { test.note("key tap " + std::to_string(vk)); }
    InferenceRunTest& test;
  };
  struct SentMouse : input::MouseBackend {
    explicit SentMouse(InferenceRunTest& test) : test(test) {}
    void move(int dx, int dy, const std::vector<std::string>&) override {
      if (dx != 0 || dy != 0) test.note("mouse move");
    }
    void press(const std::string& button) override { test.note("mouse press " + button); }
    void release(const std::string& button) override { test.note("mouse release " + button); }
    void click(const std::string& button, int) override { test.note("mouse click " + button); }
    void scroll(int, int) override {}
    void cleanup() override {}
    InferenceRunTest& test;
  };

  // The player's hand on the pause key, as the monitor hears it.
  void pause_key(bool down) {
    std::shared_ptr<input::InputStateMonitor> monitor;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      monitor = monitor_;
    }
    ASSERT_TRUE(monitor);
    const input::HookKey p{0x70, "p", ""};
    if (down) monitor->on_key_press(p);
    else monitor->on_key_release(p);
  }

  static QTemporaryDir* backbone_dir_;
  std::shared_ptr<input::InputStateMonitor> monitor_;
  std::mutex mutex_;
  std::vector<std::string> sent_;
  // Anything that reaches for the real hook layer fails instead of sending input.
  input::ScopedHookLayer no_hook_{nullptr, "tests send no real input"};
};

QTemporaryDir* InferenceRunTest::backbone_dir_ = nullptr;

TEST_F(InferenceRunTest, ARunPlaysUntilStoppedAndTheScreenGoesIdle) {
  auto tab = make_tab(services(0.0));
  ASSERT_TRUE(tab->start_button()->isEnabled()) << tab->status_label()->text().toStdString();
  QSignalSpy header(tab.get(), &InferenceTab::inference_status_changed);
  tab->start_inference();
  ASSERT_TRUE(tab->has_running_thread());
  EXPECT_FALSE(tab->start_button()->isEnabled());
  EXPECT_TRUE(tab->stop_button()->isEnabled());
  for (QWidget* control : std::initializer_list<QWidget*>{tab->model_combo(), tab->window_combo(), tab->device_combo(),
                                                         tab->action_table(), tab->save_thresholds_button(),
                                                         tab->change_binding_button(), tab->change_pause_key_button()}) {
    EXPECT_FALSE(control->isEnabled()) << control->accessibleName().toStdString();
  }
  for (const auto& [name, box] : tab->capability_boxes()) EXPECT_FALSE(box->isEnabled()) << name;

  ASSERT_TRUE(wait_until([&] { return tab->status_label()->text().startsWith("Running  -  "); }, 60000))
      << tab->log_view()->toPlainText().toStdString();
  tab->stop_inference();
  ASSERT_TRUE(wait_until([&] { return !tab->has_running_thread(); }, 30000));

  const QStringList log = tab->log_view()->toPlainText().split('\n');
  EXPECT_EQ(log.front(), "Inference is starting.") << log.join('\n').toStdString();
  EXPECT_TRUE(log.contains("Validating inference keybinds."));
  EXPECT_TRUE(log.contains("Mouse regression scale: x=400px, y=400px; no extra per-frame clamp."));
  EXPECT_TRUE(log.contains("Inference active on Window | Game."));
  // The backbone's number format and why, once per session ("features: fp32 (no native bf16)").
  const QStringList precision = log.filter(QRegularExpression("^features: (fp32|bf16) \\((native|forced|no native bf16|bf16 slower here)\\)$"));
  EXPECT_EQ(precision.size(), 1) << log.join('\n').toStdString();
  EXPECT_EQ(log.back(), "Inference stopped.");
  EXPECT_EQ(log.count("Inference stopped."), 1);
  EXPECT_EQ(tab->status_label()->text(), "Inference stopped.");
  EXPECT_TRUE(tab->start_button()->isEnabled());
  EXPECT_FALSE(tab->stop_button()->isEnabled());
  EXPECT_TRUE(tab->model_combo()->isEnabled());
  EXPECT_TRUE(tab->action_table()->isEnabled());
  EXPECT_EQ(tab->progress_bar()->maximum(), 1);
  ASSERT_FALSE(header.isEmpty());
  EXPECT_EQ(header.last().at(0).toString(), QString()) << "idle again";
  EXPECT_TRUE(messages.messages.empty());
}

// The focus can move while a frame is predicted: what the agent decided for the game must not
// reach the window that has the focus when the keys would go out. Here the game has the focus at
// each frame's start and loses it by the time the frame's keys are due.
TEST_F(InferenceRunTest, KeysDecidedBeforeTheFocusMovedAreNotSent) {
  struct FlippingFocus : runtime::FocusProbe {
    explicit FlippingFocus(std::shared_ptr<std::atomic<int>> calls) : calls(std::move(calls)) {}
    std::shared_ptr<std::atomic<int>> calls;
    runtime::FocusState check() override {
      return ++*calls % 2 == 1 ? runtime::FocusState::Focused : runtime::FocusState::NotFocused;
    }
  };
  auto calls = std::make_shared<std::atomic<int>>(0);
  InferenceTabServices flipping = services(0.0);
  const auto prepare = flipping.worker_hooks.prepare_loop;
  flipping.worker_hooks.prepare_loop = [prepare, calls](runtime::LiveLoop& loop) {
    prepare(loop);
    loop.make_focus_probe = [calls](const std::string&) { return std::make_unique<FlippingFocus>(calls); };
  };
  auto tab = make_tab(std::move(flipping));
  tab->start_inference();
  // Two checks a frame: ten are five frames predicted with the game focused at their start.
  ASSERT_TRUE(wait_until([&] { return calls->load() >= 10; }, 60000)) << tab->log_view()->toPlainText().toStdString();
  tab->stop_inference();
  ASSERT_TRUE(wait_until([&] { return !tab->has_running_thread(); }, 30000));
  std::vector<std::string> pressed;
  for (const std::string& call : sent()) {
    if (call.rfind("key press", 0) == 0 || call.rfind("key tap", 0) == 0) pressed.push_back(call);
  }
  EXPECT_EQ(pressed, std::vector<std::string>{}) << tab->log_view()->toPlainText().toStdString();
}

// A tap far shorter than a frame pauses and resumes; a held key's auto-repeats are one press.
TEST_F(InferenceRunTest, APauseKeyTapShorterThanAFrameCountsAndRepeatsDoNot) {
  auto tab = make_tab(services(0.0));
  tab->start_inference();
  ASSERT_TRUE(wait_until([&] { return tab->status_label()->text().startsWith("Running  -  "); }, 60000))
      << tab->log_view()->toPlainText().toStdString();
  const auto lines_starting = [&](const QString& start) {
    int count = 0;
    for (const QString& line : tab->log_view()->toPlainText().split('\n')) count += line.startsWith(start);
    return count;
  };
  pause_key(true);
  pause_key(false);
  ASSERT_TRUE(wait_until([&] { return lines_starting("Inference paused. Keyboard and mouse released.") == 1; }, 10000))
      << tab->log_view()->toPlainText().toStdString();
  pause_key(true);
  pause_key(false);
  ASSERT_TRUE(wait_until([&] { return lines_starting("Inference resumed.") == 1; }, 10000));
  for (int repeat = 0; repeat < 4; ++repeat) pause_key(true);
  pause_key(false);
  ASSERT_TRUE(wait_until([&] { return lines_starting("Inference paused. Keyboard and mouse released.") == 2; }, 10000));
  wait_until([] { return false; }, 300);  // time for a stray second toggle to show
  EXPECT_EQ(lines_starting("Inference resumed."), 1) << tab->log_view()->toPlainText().toStdString();
  tab->stop_inference();
  ASSERT_TRUE(wait_until([&] { return !tab->has_running_thread(); }, 30000));
}

// A virtual clock for the live loop's pacing: time moves only when the loop sleeps, at most
// `max_step` per sleep (with a real millisecond each, so the rest of the world gets a turn), and
// every grab is stamped with it.
struct Timeline {
  std::mutex mutex;
  runtime::PacerClock::time_point now{};
  std::chrono::milliseconds max_step{std::chrono::hours(1)};
  std::vector<long> grabs_ms;
  std::vector<long> grabs() {
    std::lock_guard<std::mutex> lock(mutex);
    return grabs_ms;
  }
};

struct TimedGrabber : recorder::ScreenGrabber {
  explicit TimedGrabber(std::shared_ptr<Timeline> timeline) : timeline(std::move(timeline)) {}
  image::Image grab(const recorder::ScreenRegion& region) override {
    std::lock_guard<std::mutex> lock(timeline->mutex);
    timeline->grabs_ms.push_back(static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(timeline->now.time_since_epoch()).count()));
    return image::Image(std::max(region.width, 1), std::max(region.height, 1), image::PixelMode::Rgb);
  }
  std::shared_ptr<Timeline> timeline;
};

InferenceTabServices on_virtual_clock(InferenceTabServices paced, std::shared_ptr<Timeline> timeline,
                                      std::vector<recorder::WindowInfo> windows) {
  const auto prepare = paced.worker_hooks.prepare_loop;
  paced.worker_hooks.prepare_loop = [prepare, timeline, windows](runtime::LiveLoop& loop) {
    prepare(loop);
    loop.pace_clock.now = [timeline] {
      std::lock_guard<std::mutex> lock(timeline->mutex);
      return timeline->now;
    };
    loop.pace_clock.sleep_until = [timeline](runtime::PacerClock::time_point until) {
      {
        std::lock_guard<std::mutex> lock(timeline->mutex);
        timeline->now = std::max(timeline->now, std::min(until, timeline->now + timeline->max_step));
      }
      if (timeline->max_step < std::chrono::hours(1)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    loop.make_capture = [timeline, windows] {
      recorder::CaptureServices capture;
      capture.list_windows = [windows](bool) { return windows; };
      capture.create_grabber = [timeline] { return std::make_unique<TimedGrabber>(timeline); };
      return recorder::WindowCapture(recorder::CaptureBackend::Screen, true, std::nullopt, capture);
    };
  };
  return paced;
}

// Frames are grabbed at the training data's rate unless the user picks as fast as possible. The
// loop waits on a virtual clock that moves only when it sleeps, so the backbone here counts as
// infinitely fast and the spacing of the grabs is the pacing alone.
TEST_F(InferenceRunTest, FramesAreTakenAtTheModelsTrainingRateUnlessAskedToGoFast) {
  struct Case {
    std::string name;
    std::optional<double> median_dt;
    QString pace;
    std::string status;
    long spacing_ms;
  };
  const std::vector<Case> cases = {
      {"10 fps recordings", 0.1, "training", "pace: 10 fps (training)", 100},
      {"as fast as possible by choice", 0.1, "fast", "pace: as fast as possible", 0},
      {"a model without timing", std::nullopt, "training",
       "pace: as fast as possible (the model stores no training frame rate)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    save_run_model(c.median_dt);
    auto timeline = std::make_shared<Timeline>();
    auto tab = make_tab(on_virtual_clock(services(0.0), timeline, one_window()));
    ASSERT_EQ(tab->pace_combo()->currentData().toString(), "training") << "the default";
    tab->pace_combo()->setCurrentIndex(tab->pace_combo()->findData(c.pace));
    tab->start_inference();
    ASSERT_TRUE(wait_until([&] { return timeline->grabs().size() >= 6; }, 60000)) << tab->log_view()->toPlainText().toStdString();
    tab->stop_inference();
    ASSERT_TRUE(wait_until([&] { return !tab->has_running_thread(); }, 30000));

    const QStringList log = tab->log_view()->toPlainText().split('\n');
    EXPECT_EQ(log.filter(QRegularExpression("^pace: ")), QStringList{QString::fromStdString(c.status)})
        << log.join('\n').toStdString();
    // The preflight grab and the first frame come at once; then one frame per interval.
    const std::vector<long> times = timeline->grabs();
    for (std::size_t i = 2; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], c.spacing_ms) << "grab " << i;
  }
}

// The pause key pressed, or the focus lost, while the loop waits for the next paced frame takes
// effect during that wait: everything is let go and no further frame is taken (with a slow
// model's pace, waiting it out would leave held keys down for seconds).
TEST_F(InferenceRunTest, APauseOrFocusLossDuringThePacingWaitActsBeforeTheNextFrame) {
  struct SwitchableFocus : runtime::FocusProbe {
    explicit SwitchableFocus(std::shared_ptr<std::atomic<bool>> focused) : focused(std::move(focused)) {}
    std::shared_ptr<std::atomic<bool>> focused;
    runtime::FocusState check() override {
      return *focused ? runtime::FocusState::Focused : runtime::FocusState::NotFocused;
    }
  };
  struct Case {
    const char* name;
    bool pause;  // else the game loses the focus
    const char* message;
  };
  for (const Case& c : {Case{"pause key", true, "Inference paused."},
                        Case{"focus lost", false, "Holding: the game window is not focused"}}) {
    SCOPED_TRACE(c.name);
    save_run_model(10.0);  // one frame every 10 s of the virtual clock, 50 ms per sleep
    auto timeline = std::make_shared<Timeline>();
    timeline->max_step = std::chrono::milliseconds(50);
    auto focused = std::make_shared<std::atomic<bool>>(true);
    InferenceTabServices watched = on_virtual_clock(services(0.0), timeline, one_window());
    const auto prepare = watched.worker_hooks.prepare_loop;
    watched.worker_hooks.prepare_loop = [prepare, focused](runtime::LiveLoop& loop) {
      prepare(loop);
      loop.make_focus_probe = [focused](const std::string&) { return std::make_unique<SwitchableFocus>(focused); };
    };
    auto tab = make_tab(std::move(watched));
    tab->start_inference();
    // The preflight grab and the first frame; the loop then waits 200 sleeps for the second: act
    // once it is a second (20 sleeps) into that wait.
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard<std::mutex> lock(timeline->mutex);
      return timeline->now >= runtime::PacerClock::time_point(std::chrono::seconds(1));
    }, 60000)) << tab->log_view()->toPlainText().toStdString();
    ASSERT_EQ(timeline->grabs().size(), 2u);
    if (c.pause) {
      pause_key(true);
      pause_key(false);
    } else {
      *focused = false;
    }
    ASSERT_TRUE(wait_until([&] { return tab->log_view()->toPlainText().contains(c.message); }, 10000))
        << tab->log_view()->toPlainText().toStdString();
    EXPECT_EQ(timeline->grabs().size(), 2u) << "a frame was taken after the " << c.name;
    tab->stop_inference();
    ASSERT_TRUE(wait_until([&] { return !tab->has_running_thread(); }, 30000));
  }
}

TEST_F(InferenceRunTest, StoppingDuringTheCountdownSendsNothing) {
  auto tab = make_tab(services(30.0));
  tab->start_inference();
  ASSERT_TRUE(wait_until([&] { return tab->status_label()->text().startsWith("Agent becomes active in "); }, 60000))
      << tab->log_view()->toPlainText().toStdString();
  tab->stop_inference();
  ASSERT_TRUE(wait_until([&] { return !tab->has_running_thread(); }, 30000));
  EXPECT_EQ(tab->status_label()->text(), "Inference was stopped before the agent became active.");
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(tab->start_button()->isEnabled());
}

// A stop that arrives before the loop exists is handed to it: the run ends at the countdown.
TEST_F(InferenceRunTest, AStopBeforeTheLoopExistsStillStopsIt) {
  InferenceJob job;
  job.checkpoint_path = project.trained_models_dir() / "run" / "model.pt";
  job.model_version = "v1";
  job.config_base_dir = project.root;
  job.window_id = one_window()[0].id;
  job.training_keybinds = game_keybinds();
  job.inference_keybinds = game_keybinds();
  job.countdown_s = 30.0;
  InferenceWorker worker(job, services(30.0).worker_hooks);
  QSignalSpy finished(&worker, &InferenceWorker::finished);
  QSignalSpy failed(&worker, &InferenceWorker::error);
  worker.stop();
  worker.run();  // on this thread: the signals arrive directly
  ASSERT_EQ(failed.count(), 0) << failed.value(0).at(0).toString().toStdString();
  ASSERT_EQ(finished.count(), 1);
  EXPECT_EQ(finished.value(0).at(0).toString(), "Inference was stopped before the agent became active.");
  EXPECT_TRUE(sent().empty());
}

TEST_F(InferenceRunTest, AStartUpFailureIsReportedWithItsCause) {
  InferenceTabServices broken = services(0.0);
  broken.worker_hooks.make_runtime = [](const fs::path&, const recorder::KeybindList&, const c10::Device&,
                                        models::v1::LiveRuntimeOptions&) -> std::unique_ptr<models::v1::LiveInferenceRuntime> {
    throw std::runtime_error("the weights are gone");
  };
  auto tab = make_tab(std::move(broken));
  tab->start_inference();
  ASSERT_TRUE(wait_until([&] { return !tab->has_running_thread(); }, 30000));
  ASSERT_EQ(messages.messages.size(), 1u);
  EXPECT_EQ(messages.messages[0].title, "Inference Failed");
  EXPECT_TRUE(messages.messages[0].text.endsWith("\n\nFull traceback is in the inference log."));
  const QString log = tab->log_view()->toPlainText();
  EXPECT_TRUE(log.contains("Inference failed.\nRuntimeError: Inference failed to start: the weights are gone"))
      << log.toStdString();
  EXPECT_TRUE(tab->start_button()->isEnabled());
}

}  // namespace
}  // namespace ldv::inference
