#pragma once
// The inference screen: pick a saved model, the game window, the device and a pause key; review
// and re-bind the model's actions and tune their thresholds (kept per saved model as overrides);
// choose the active capabilities; and let the model play on a worker thread.
#include <QString>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "desktop_app/domain/checkpoint_runtime_config.h"
#include "desktop_app/inference/worker.h"
#include "desktop_app/projects/workspace_tab.h"
#include "game_input/key_codes.h"
#include "project_system/projects.h"
#include "recorder/window_utils.h"
#include "recorder/keybinds.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QThread;
class QVBoxLayout;
class QWidget;

namespace ldv::keybinds {
class KeybindsTab;
}

namespace ldv::ui {
class CollapsibleSection;
}

namespace ldv::inference {

inline constexpr int INFERENCE_LOG_LINE_LIMIT = 400;
inline constexpr double MIN_SPIN_THRESHOLD = 0.001;
inline constexpr double MAX_SPIN_THRESHOLD = 0.999;
inline constexpr const char* IDLE_STATUS = "Select a trained model and window.";
inline constexpr const char* NO_MODEL_CAPABILITIES = "Load a trained model to see available capabilities.";

// ---- texts and rules (no widgets) ----

// "Keyboard Tap", "Keyboard", "Mouse Tap", "Mouse Button", "Mouse Delta", "Stick Delta", "Gamepad Button".
QString key_type_text(const recorder::KeyBinding& key);
// "{name}  -  {created}  -  {size} MB", the size with one decimal.
QString saved_model_combo_text(const projects::SavedModelInfo& model);
// The threshold spin box's tooltip: the key's calibration statistics, or the plain explanation.
QString threshold_tooltip(const Json& stats, const std::string& section, std::size_t index);
// "Running  -  {frames} frames  -  {fps} fps  -  {actions} actions sent".
QString running_status_text(long long frames, double seconds, long long actions);
// The value a key's spin box shows: its inference threshold (0.5 when missing) within the box's range.
double spin_threshold(const domain::ThresholdMap& thresholds, const std::string& section, std::size_t index);
// Sets one key's threshold rounded to 6 decimals, padding the section with 0.5 up to `key_count`.
void set_threshold(domain::ThresholdMap& thresholds, const std::string& section, std::size_t index,
                   std::size_t key_count, double value);
// Section name -> its `enabled` flag.
std::map<std::string, bool> section_enabled_flags(const recorder::KeybindList& keybinds);
// Whether the project counts as imported: provenance recorded, or play only.
bool is_imported_project(const projects::Project& project);

// What the screen reaches the system through; empty members mean the real thing.
struct InferenceTabServices {
  std::function<std::vector<recorder::WindowInfo>()> list_windows;         // visible windows
  std::function<std::optional<int>(QWidget* parent)> capture_gamepad_button;  // the pad capture dialog
  InferenceWorkerHooks worker_hooks;                                        // handed to every worker
  double countdown_s = 5.0;
};

class InferenceTab : public ui::WorkspaceTab {
  Q_OBJECT
 public:
  InferenceTab(const projects::Project& project, keybinds::KeybindsTab* keybinds_tab, QWidget* parent = nullptr,
               InferenceTabServices services = {});
  ~InferenceTab() override;

  bool has_running_thread() const override { return inference_thread != nullptr; }

  // Non-null exactly while a run is active.
  QThread* inference_thread = nullptr;

  bool is_imported() const { return imported_; }
  const domain::CheckpointRuntimeConfig& runtime_config() const { return config_; }
  const std::optional<input::KeyCode>& pause_key() const { return pause_key_; }
  std::optional<projects::SavedModelInfo> selected_model() const;

  // Widgets, for tests and the style sheets.
  QComboBox* model_combo() const { return model_combo_; }
  QPushButton* refresh_models_button() const { return refresh_models_button_; }
  QPushButton* rename_button() const { return rename_button_; }
  QPushButton* delete_button() const { return delete_button_; }
  QComboBox* window_combo() const { return window_combo_; }
  QPushButton* refresh_windows_button() const { return refresh_windows_button_; }
  QComboBox* device_combo() const { return device_combo_; }
  // "Training frame rate" (item data "training") or "As fast as possible" ("fast").
  QComboBox* pace_combo() const { return pace_combo_; }
  QLabel* pause_key_badge() const { return pause_key_badge_; }
  QPushButton* change_pause_key_button() const { return change_pause_key_button_; }
  QLabel* capabilities_hint() const { return capabilities_hint_; }
  const std::vector<std::pair<std::string, QCheckBox*>>& capability_boxes() const { return capability_boxes_; }
  QLabel* status_label() const { return status_; }
  QProgressBar* progress_bar() const { return progress_; }
  QPushButton* start_button() const { return start_button_; }
  QPushButton* stop_button() const { return stop_button_; }
  QPushButton* reset_bindings_button() const { return reset_bindings_button_; }
  QTableWidget* action_table() const { return table_; }
  QDoubleSpinBox* threshold_box(int row) const;
  QPushButton* change_binding_button() const { return change_binding_button_; }
  QPushButton* save_thresholds_button() const { return save_thresholds_button_; }
  QPushButton* reset_thresholds_button() const { return reset_thresholds_button_; }
  QPlainTextEdit* log_view() const { return log_; }

 signals:
  // The one-line status for the workspace; empty when idle.
  void inference_status_changed(const QString& message);

 public slots:
  void refresh_checkpoints() override;
  void refresh_windows();
  void rename_selected_model();
  void delete_selected_model();
  void choose_pause_key();
  void change_selected_binding();
  void reset_inference_keybinds();
  void reset_inference_thresholds();
  void save_inference_thresholds();
  void start_inference();
  void stop_inference();

 private slots:
  void checkpoint_changed();
  void on_status(const QString& text);
  void on_frame(qlonglong frames, double seconds, qlonglong actions);
  void on_paused_changed(bool paused);
  void on_finished(const QString& text);
  void on_error(const QString& text);
  void on_thread_finished();

 private:
  QWidget* build_setup_card(QWidget* parent);
  QWidget* build_capabilities_card(QWidget* parent);
  QWidget* build_control_card(QWidget* parent);
  QWidget* build_actions_section(QWidget* parent);
  void clear_runtime_config();
  void populate_table(std::optional<int> select_row = std::nullopt);
  void rebuild_capabilities();
  void save_binding_overrides();
  void set_running(bool running);
  void update_start_button();
  void append_log(const QString& line);
  std::map<std::string, bool> project_enabled_flags() const;
  std::filesystem::path metadata_path() const;
  void start_worker();
  void report_start_failure(std::exception_ptr error);

  projects::Project project_;
  keybinds::KeybindsTab* keybinds_tab_;
  InferenceTabServices services_;
  bool imported_ = false;
  bool running_ = false;
  bool has_config_ = false;
  std::vector<projects::SavedModelInfo> models_;
  std::vector<recorder::WindowInfo> windows_;
  domain::CheckpointRuntimeConfig config_;
  std::optional<input::KeyCode> pause_key_;
  InferenceWorker* worker_ = nullptr;  // alive while inference_thread is set

  QComboBox* model_combo_ = nullptr;
  QPushButton* refresh_models_button_ = nullptr;
  QPushButton* rename_button_ = nullptr;
  QPushButton* delete_button_ = nullptr;
  QComboBox* window_combo_ = nullptr;
  QPushButton* refresh_windows_button_ = nullptr;
  QComboBox* device_combo_ = nullptr;
  QComboBox* pace_combo_ = nullptr;
  QLabel* pause_key_badge_ = nullptr;
  QPushButton* change_pause_key_button_ = nullptr;
  QVBoxLayout* capabilities_layout_ = nullptr;
  QLabel* capabilities_hint_ = nullptr;
  QWidget* capabilities_box_ = nullptr;
  std::vector<std::pair<std::string, QCheckBox*>> capability_boxes_;
  QLabel* status_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* stop_button_ = nullptr;
  QPushButton* start_button_ = nullptr;
  QPushButton* reset_bindings_button_ = nullptr;
  QTableWidget* table_ = nullptr;
  QPushButton* change_binding_button_ = nullptr;
  QPushButton* save_thresholds_button_ = nullptr;
  QPushButton* reset_thresholds_button_ = nullptr;
  ui::CollapsibleSection* log_section_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
};

}  // namespace ldv::inference
