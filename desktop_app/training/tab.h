#pragma once
// The training screen: choose the captures to train on, set the parameters, start, stop or
// snapshot a run on a worker thread, watch the loss chart and the log, and keep finished models
// and checkpoints as named trained models of the project.
#include <QString>
#include <QVariantMap>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "common/json.h"
#include "desktop_app/projects/workspace_tab.h"
#include "desktop_app/training/estimator.h"
#include "project_system/projects.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QThread;
class QVBoxLayout;
class QWidget;

namespace ldv::keybinds {
class KeybindsTab;
}

namespace ldv::ui {
class ElidedLabel;
class StatusDot;
}

namespace ldv::training {

class EvaluationReportView;
class EvaluationWorker;
class LossChartWidget;
class TrainingParametersPanel;
class TrainingWorker;

inline constexpr int LOG_LINE_LIMIT = 2000;
inline constexpr const char* READY_TO_TRAIN = "Ready to train.";

// "Saved epoch checkpoint: epoch 3  train_loss=0.1235  → epoch_003.pt"
QString checkpoint_saved_text(const QString& path, long long epoch, double train_loss);
// Whether a finished run's file is a checkpoint rather than the final bundle.
bool is_checkpoint_export(const QString& path, const Json& summary);
// The summary of a checkpoint chosen for saving, read from its payload's training section.
Json checkpoint_export_summary(const projects::Project& project, const std::filesystem::path& checkpoint);
// The worker's summary map as JSON (the form save_trained_model takes).
Json summary_to_json(const QVariantMap& summary);

struct TrainingTabServices {
  // Called with each new worker before its thread starts (tests give it a stand-in backbone).
  std::function<void(TrainingWorker&)> prepare_worker;
  // Likewise for the evaluation that follows a finished run.
  std::function<void(EvaluationWorker&)> prepare_evaluation;
};

class TrainingTab : public ui::WorkspaceTab {
  Q_OBJECT
 public:
  TrainingTab(const projects::Project& project, keybinds::KeybindsTab* keybinds_tab, QWidget* parent = nullptr,
              TrainingTabServices services = {});
  ~TrainingTab() override;

  bool has_running_thread() const override { return training_thread != nullptr; }

  // Non-null exactly while a run is active.
  QThread* training_thread = nullptr;

  std::vector<std::filesystem::path> selected_capture_dirs() const;
  std::optional<std::filesystem::path> selected_resume_checkpoint() const;
  std::filesystem::path checkpoint_dir() const;

  // Widgets, for tests and the style sheets.
  QTabWidget* inner_tabs() const { return tabs_; }
  QTableWidget* captures_table() const { return captures_table_; }
  QTableWidget* checkpoints_table() const { return checkpoints_table_; }
  QLabel* capture_total_label() const { return capture_total_; }
  QLabel* checkpoint_status_label() const { return checkpoint_status_; }
  QLabel* status_label() const { return status_; }
  QLabel* percent_label() const { return percent_; }
  QLabel* remaining_label() const { return remaining_; }
  QProgressBar* progress_bar() const { return progress_; }
  QPushButton* start_button() const { return start_button_; }
  QPushButton* stop_button() const { return stop_button_; }
  QPushButton* save_now_button() const { return save_now_button_; }
  QPushButton* save_checkpoint_button() const { return save_checkpoint_button_; }
  QPushButton* delete_all_button() const { return delete_all_button_; }
  QPushButton* autoscroll_button() const { return autoscroll_button_; }
  QPlainTextEdit* log_view() const { return log_; }
  QWidget* status_bar() const { return status_bar_; }
  LossChartWidget* loss_chart() const { return chart_; }
  TrainingParametersPanel* parameters_panel() const { return parameters_; }
  // Where the run's evaluation report goes, under the progress card.
  QVBoxLayout* report_slot() const { return report_slot_; }
  EvaluationReportView* report_view() const { return report_view_; }
  QLabel* report_status_label() const { return report_status_; }
  // Non-null while the evaluation of the last run's model runs.
  QThread* evaluation_thread() const { return evaluation_thread_; }

 signals:
  // The one-line status for the workspace; empty when idle.
  void training_status_changed(const QString& message);

 public slots:
  void refresh_captures() override;
  void refresh_epoch_checkpoints();
  void start_training();
  void stop_training();
  void save_model_now();
  void deselect_checkpoint();
  void save_selected_checkpoint();
  void delete_all_checkpoints();
  void set_all_captures_checked(bool checked);
  void copy_log();
  void clear_log();

 private slots:
  void on_status(const QString& line);
  void on_progress(int percent);
  void on_loss_point(qlonglong completed, qlonglong total, double loss);
  void on_val_loss_point(qlonglong completed, qlonglong total, double loss);
  void on_checkpoint_saved(const QString& path, qlonglong epoch, double train_loss);
  void on_finished(const QString& message, const QString& path, const QVariantMap& summary);
  void on_stopped(const QString& message);
  void on_error(const QString& report);
  void on_thread_finished();
  void on_evaluation_finished(const QString& json_path, const QString& html_path);
  void on_evaluation_failed(const QString& message);
  void on_evaluation_thread_finished();

 private:
  QWidget* build_data_page();
  QWidget* build_config_page();
  QWidget* build_run_page();
  QWidget* build_logs_page();
  void append_log(const QString& line);
  void update_checkpoint_buttons();
  void update_run_buttons();
  void offer_to_save(const std::filesystem::path& file, const Json& summary);
  void start_evaluation(const std::filesystem::path& model, const std::vector<std::filesystem::path>& datasets);
  void stop_evaluation();
  QString relative(const std::filesystem::path& path) const;

  projects::Project project_;
  keybinds::KeybindsTab* keybinds_tab_;
  TrainingTabServices services_;
  TrainingWorker* worker_ = nullptr;  // alive while training_thread is set
  RemainingTimeEstimator estimator_;

  QTabWidget* tabs_ = nullptr;
  QTableWidget* captures_table_ = nullptr;
  QLabel* capture_total_ = nullptr;
  QTableWidget* checkpoints_table_ = nullptr;
  QLabel* checkpoint_status_ = nullptr;
  QPushButton* save_checkpoint_button_ = nullptr;
  QPushButton* delete_all_button_ = nullptr;
  TrainingParametersPanel* parameters_ = nullptr;
  QPushButton* stop_button_ = nullptr;
  QPushButton* save_now_button_ = nullptr;
  QPushButton* start_button_ = nullptr;
  LossChartWidget* chart_ = nullptr;
  QLabel* status_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* percent_ = nullptr;
  QLabel* remaining_ = nullptr;
  QVBoxLayout* report_slot_ = nullptr;
  QWidget* report_card_ = nullptr;
  QLabel* report_status_ = nullptr;
  QPushButton* open_report_button_ = nullptr;
  EvaluationReportView* report_view_ = nullptr;
  QString report_html_;
  QThread* evaluation_thread_ = nullptr;
  EvaluationWorker* evaluation_worker_ = nullptr;
  QPushButton* autoscroll_button_ = nullptr;
  QPlainTextEdit* log_ = nullptr;
  QWidget* status_bar_ = nullptr;
  ui::StatusDot* status_dot_ = nullptr;
  ui::ElidedLabel* status_bar_text_ = nullptr;
};

}  // namespace ldv::training
