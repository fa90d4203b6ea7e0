#pragma once
// The recording screen: choose the game window, name the capture, pick the toggle hotkey, start
// delay and gamepad index, then record a dataset into the project on a worker thread; lists the
// project's saved captures with reveal and delete.
#include <QDateTime>
#include <QString>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "desktop_app/projects/workspace_tab.h"
#include "desktop_app/recording/toggle_listener.h"
#include "desktop_app/recording/worker.h"
#include "game_input/key_codes.h"
#include "project_system/projects.h"
#include "recorder/keybinds.h"
#include "recorder/window_utils.h"

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QThread;

namespace ldv::keybinds {
class KeybindsTab;
}

namespace ldv::recording {

// ---- texts and rules of the screen, free of widgets ----

inline constexpr const char* READY_STATUS = "Ready to record";
inline constexpr const char* KEYBINDS_PURPOSE = "recording a dataset";

// Slug of the window label, "_" and the local time as yyyyMMdd_HHmmss.
std::string default_capture_name(const std::string& window_label, const QDateTime& now);
// <datasets>/<slug of the name>, or with "_2", "_3", ... appended until the name is free.
std::filesystem::path unique_capture_dir(const std::filesystem::path& datasets_dir, const std::string& capture_name);
// "Recording  •  {frames} frames  •  {s:.1f}s elapsed"
QString recording_progress_text(qint64 frames, double seconds);
// "{frames}f · {whole seconds}s" (the workspace header)
QString recording_short_status(qint64 frames, double seconds);
// "Saved {frames} frames to '{directory name}'  —  {s:.1f}s total"
QString recording_saved_text(const QString& path, qint64 frames, double seconds);
// "Found {n} visible windows." or the hint to open the game window.
QString window_count_text(std::size_t count);
// "Toggle key listener unavailable: {error}. Use the buttons to start or stop."
QString listener_unavailable_text(const QString& error);
// The physical pad to poll: the spin box value only when the keybinds need a pad.
std::optional<int> gamepad_index_for(const recorder::KeybindList& keybinds, int spin_value);
// The mouse scales of a training configuration's "model" map, 400.0 each when missing.
std::pair<double, double> mouse_scales_from_config(const Json& config);
// Whether `path` lies strictly inside `datasets_dir` (both resolved, links followed).
bool is_deletable_capture(const std::filesystem::path& datasets_dir, const std::filesystem::path& path);

// What the screen reaches the system through. Empty members mean the real thing; widget tests
// list fake windows, record with a fake function and answer the key capture dialog.
struct RecordingTabServices {
  std::function<std::vector<recorder::WindowInfo>()> list_windows;  // visible windows
  std::function<void()> request_capture_permission;
  RecordFunction record;
  std::function<std::optional<input::KeyCode>(QWidget* parent)> capture_key;  // KeyCaptureDialog
  std::function<void(const QUrl&)> open_url;                                  // the file browser
};

class RecordingTab : public ui::WorkspaceTab {
  Q_OBJECT
 public:
  RecordingTab(const projects::Project& project, keybinds::KeybindsTab* keybinds_tab, QWidget* parent = nullptr,
               RecordingTabServices services = {});
  ~RecordingTab() override;

  bool has_running_thread() const override { return record_thread != nullptr; }

  // Non-null while recording (the thread runs the worker); both are forgotten when it ends.
  QThread* record_thread = nullptr;
  RecordWorker* record_worker() const { return worker_; }

  const input::KeyCode& toggle_key() const { return toggle_key_; }
  ToggleKeyListener* toggle_listener() const { return listener_.get(); }
  std::optional<std::filesystem::path> selected_capture_path() const;

  // Widgets, for tests and the style sheets.
  QComboBox* window_combo() const { return window_combo_; }
  QPushButton* refresh_windows_button() const { return refresh_windows_button_; }
  QLineEdit* capture_name_edit() const { return capture_name_; }
  QLabel* toggle_key_badge() const { return key_badge_; }
  QPushButton* change_key_button() const { return change_key_button_; }
  QDoubleSpinBox* start_delay_spin() const { return start_delay_; }
  QSpinBox* gamepad_index_spin() const { return gamepad_index_; }
  QLabel* status_label() const { return status_; }
  QProgressBar* progress_bar() const { return progress_; }
  QPushButton* start_button() const { return start_button_; }
  QPushButton* stop_button() const { return stop_button_; }
  QLabel* capture_total_label() const { return capture_total_; }
  QTableWidget* captures_table() const { return captures_table_; }

 signals:
  // Short status for the workspace header; empty when idle.
  void status_changed(const QString& message);
  // From the toggle key listener's thread; handled on the GUI thread.
  void toggle_key_pressed();

 public slots:
  void refresh_windows();
  void refresh_captures() override;
  void reveal_selected_capture();
  void delete_selected_capture();
  void choose_toggle_key();
  void start_recording();
  void stop_recording();

 private slots:
  void on_toggle_key_pressed();
  void on_status(const QString& text);
  void on_frame(qint64 frames, double seconds);
  void on_finished(const QString& path, qint64 frames, double seconds);
  void on_error(const QString& text);
  void on_thread_finished();

 private:
  QWidget* build_setup_card(QWidget* parent);
  QWidget* build_control_card(QWidget* parent);
  QWidget* build_captures_section(QWidget* parent);
  void start_toggle_listener();
  void set_idle_controls(bool idle);

  projects::Project project_;
  keybinds::KeybindsTab* keybinds_tab_;
  RecordingTabServices services_;
  std::vector<recorder::WindowInfo> windows_;
  input::KeyCode toggle_key_;
  std::unique_ptr<ToggleKeyListener> listener_;
  QString listener_error_;
  RecordWorker* worker_ = nullptr;  // only touched while its thread runs
  std::shared_ptr<recorder::StopEvent> stop_flag_;

  QComboBox* window_combo_ = nullptr;
  QPushButton* refresh_windows_button_ = nullptr;
  QLineEdit* capture_name_ = nullptr;
  QLabel* key_badge_ = nullptr;
  QPushButton* change_key_button_ = nullptr;
  QDoubleSpinBox* start_delay_ = nullptr;
  QSpinBox* gamepad_index_ = nullptr;
  QLabel* status_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* stop_button_ = nullptr;
  QPushButton* start_button_ = nullptr;
  QLabel* capture_total_ = nullptr;
  QPushButton* refresh_captures_button_ = nullptr;
  QTableWidget* captures_table_ = nullptr;
  QPushButton* reveal_button_ = nullptr;
  QPushButton* delete_button_ = nullptr;
};

}  // namespace ldv::recording
