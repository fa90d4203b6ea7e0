#include "desktop_app/training/tab.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QBrush>
#include <QClipboard>
#include <QColor>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <atomic>
#include <exception>
#include <memory>
#include <system_error>

#include "common/fs.h"
#include "common/time.h"
#include "desktop_app/keybinds/tab.h"
#include "desktop_app/services/capture_list.h"
#include "desktop_app/services/training_config.h"
#include "desktop_app/training/checkpoint_list.h"
#include "desktop_app/training/config_builder.h"
#include "desktop_app/training/evaluation_view.h"
#include "desktop_app/training/evaluation_worker.h"
#include "desktop_app/training/loss_chart.h"
#include "desktop_app/training/parameters_panel.h"
#include "desktop_app/training/worker.h"
#include "desktop_app/ui/dialogs/gpu_error_dialog.h"
#include "desktop_app/ui/kit/widgets.h"
#include "desktop_app/ui/shell/message_box.h"
#include "desktop_app/utils/errors.h"
#include "desktop_app/utils/formatting.h"
#include "desktop_app/utils/keys.h"
#include "models/io/checkpoint_reader.h"
#include "recorder/keybinds_io.h"

namespace ldv::training {
namespace fs = std::filesystem;

namespace {

constexpr int PATH_ROLE = Qt::UserRole;
const QColor FEATURES_YES_COLOR(0x3E, 0xCF, 0x8E);
const QString FINAL_MODEL_NAME = QStringLiteral("final_model.pt");

QString qpath(const fs::path& path) { return QString::fromStdString(path_text(path)); }
fs::path from_qpath(const QString& text) { return fs::path(text.toStdU16String()); }

QWidget* page_with_margins(QVBoxLayout*& layout, int spacing, bool scrolled) {
  auto* page = new QWidget;
  if (scrolled) {
    layout = ui::make_scroll_page(page, spacing);
  } else {
    layout = new QVBoxLayout(page);
    layout->setSpacing(spacing);
  }
  layout->setContentsMargins(4, 16, 4, 16);
  return page;
}

QTableWidgetItem* centred(const QString& text) {
  auto* item = new QTableWidgetItem(text);
  item->setTextAlignment(Qt::AlignCenter);
  return item;
}

const models::io::ArchiveValue* find_set(const models::io::ArchiveDict* dict, const char* key) {
  if (!dict) return nullptr;
  const models::io::ArchiveValue* value = dict->find(std::string(key));
  return value && !value->is_none() ? value : nullptr;
}

Json archive_json(const models::io::ArchiveValue* value) {
  if (!value) return nullptr;
  try {
    return models::io::to_json(*value);
  } catch (...) {
    return nullptr;
  }
}

// Python's truth value of a plain JSON scalar, as the summary's "else" rules mean it.
bool set_and_true(const Json& value) { return !value.is_null() && python_truthy(value); }

}  // namespace

// ---- texts and rules ----

QString checkpoint_saved_text(const QString& path, long long epoch, double train_loss) {
  const QString name = QFileInfo(path).fileName();
  const QString kind =
      name.startsWith(QStringLiteral("manual_")) ? QStringLiteral("manual checkpoint") : QStringLiteral("epoch checkpoint");
  return QStringLiteral("Saved %1: epoch %2  train_loss=%3  \u2192 %4")
      .arg(kind)
      .arg(epoch)
      .arg(QString::number(train_loss, 'f', 4))
      .arg(name);
}

bool is_checkpoint_export(const QString& path, const Json& summary) {
  if (summary.is_object()) {
    const auto kind = summary.find("checkpoint_kind");
    if (kind != summary.end() && kind->is_string() && !kind->get<std::string>().empty()) return true;
  }
  return QFileInfo(path).fileName() != FINAL_MODEL_NAME;
}

Json checkpoint_export_summary(const projects::Project& project, const fs::path& checkpoint) {
  const models::io::ArchiveDict payload = models::io::load_checkpoint_payload(checkpoint, c10::kCPU);
  const models::io::ArchiveValue* training_value = find_set(&payload, "training");
  const models::io::ArchiveDict* training =
      training_value && training_value->is_dict() ? &training_value->as_dict() : nullptr;
  const auto first_of = [&](std::initializer_list<std::pair<const models::io::ArchiveDict*, const char*>> places) {
    for (const auto& [dict, key] : places) {
      Json value = archive_json(find_set(dict, key));
      if (set_and_true(value)) return value;
    }
    return Json(nullptr);
  };

  Json summary = Json::object();
  summary["model_version"] = project.model_version();
  summary["epochs"] = first_of({{training, "completed_epoch"}, {training, "epoch"}, {&payload, "epoch"}});
  summary["current_epoch"] = archive_json(find_set(training, "current_epoch"));
  summary["step"] = archive_json(find_set(training, "step"));
  summary["train_loss"] = first_of({{training, "train_loss"}, {&payload, "train_loss"}});
  summary["val_loss"] = first_of({{training, "val_loss"}, {&payload, "val_loss"}});
  Json kind = first_of({{training, "checkpoint_kind"}, {&payload, "artifact_kind"}});
  summary["checkpoint_kind"] = kind.is_null() ? Json("checkpoint") : kind;
  summary["source_checkpoint"] = formatting::relative_to_project(project, checkpoint);
  Json finished = first_of({{training, "saved_at"}});
  summary["finished_at"] = finished.is_null() ? Json(formatting::utc_timestamp()) : finished;
  return summary;
}

Json summary_to_json(const QVariantMap& summary) {
  const QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(summary)).toJson(QJsonDocument::Compact);
  return parse_json(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
}

// ---- the screen ----

TrainingTab::TrainingTab(const projects::Project& project, keybinds::KeybindsTab* keybinds_tab, QWidget* parent,
                         TrainingTabServices services)
    : ui::WorkspaceTab(parent), project_(project), keybinds_tab_(keybinds_tab), services_(std::move(services)) {
  setObjectName("TrainingTab");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(32, 26, 32, 0);
  layout->setSpacing(14);

  auto* title = new QLabel(QStringLiteral("Training"), this);
  title->setObjectName("PageTitle");
  layout->addWidget(title);

  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("TrainingInnerTabs");
  tabs_->setAccessibleName(QStringLiteral("Training sections"));
  tabs_->setDocumentMode(true);
  tabs_->addTab(build_data_page(), QStringLiteral("Data"));
  tabs_->addTab(build_config_page(), QStringLiteral("Config"));
  tabs_->addTab(build_run_page(), QStringLiteral("Run"));
  tabs_->addTab(build_logs_page(), QStringLiteral("Logs"));
  layout->addWidget(tabs_, 1);

  status_bar_ = new QFrame(this);
  status_bar_->setObjectName("StatusBar");
  auto* bar_layout = new QHBoxLayout(status_bar_);
  bar_layout->setContentsMargins(20, 8, 20, 8);
  bar_layout->setSpacing(10);
  status_dot_ = new ui::StatusDot(QStringLiteral("training"), status_bar_);
  status_dot_->setAccessibleName(QStringLiteral("Training activity"));
  bar_layout->addWidget(status_dot_);
  status_bar_text_ = new ui::ElidedLabel(QString(), status_bar_);
  status_bar_text_->setObjectName("StatBarLabel");
  // Screen readers read a status line's text; the description says what it is.
  status_bar_text_->setAccessibleDescription(QStringLiteral("Training status"));
  bar_layout->addWidget(status_bar_text_, 1);
  status_bar_->setVisible(false);
  layout->addWidget(status_bar_);

  connect(this, &TrainingTab::training_status_changed, this, &ui::WorkspaceTab::activity_status_changed);

  QTimer::singleShot(0, this, [this] {
    refresh_captures();
    refresh_epoch_checkpoints();
  });
}

TrainingTab::~TrainingTab() {
  stop_evaluation();
  if (!training_thread) return;
  // The workspace is never closed while training, but if it happens the GUI must not wait for a
  // training step: ask the worker to stop and let the thread end on its own, deleting the worker
  // and itself when it has finished.
  worker_->request_stop();
  QThread* thread = training_thread;
  TrainingWorker* worker = worker_;
  ui::let_thread_finish_alone(thread, worker);
}

QWidget* TrainingTab::build_data_page() {
  QVBoxLayout* layout = nullptr;
  QWidget* page = page_with_margins(layout, 14, true);
  QWidget* content = layout->parentWidget();

  auto* header = new QHBoxLayout;
  header->addWidget(new ui::SectionTitle(QStringLiteral("Training captures"), content));
  header->addStretch(1);
  capture_total_ = new QLabel(QString::fromStdString(formatting::format_capture_frame_total(0, 0)), content);
  capture_total_->setObjectName("StatusLabel");
  capture_total_->setAccessibleDescription(QStringLiteral("Capture total"));
  header->addWidget(capture_total_);
  auto* refresh_captures_button = ui::make_button(QStringLiteral("Refresh"), "SecondaryButton", content);
  // Two buttons read "Refresh" on this page; automation tells them apart by name.
  refresh_captures_button->setAccessibleName(QStringLiteral("Refresh captures"));
  header->addWidget(refresh_captures_button);
  layout->addLayout(header);

  auto* captures_card = new ui::Card(18, 10, content);
  captures_table_ = new QTableWidget(0, 5, captures_card);
  captures_table_->setAccessibleName(QStringLiteral("Training captures"));
  captures_table_->setHorizontalHeaderLabels({QStringLiteral("Use"), QStringLiteral("Name"), QStringLiteral("Frames"),
                                              QStringLiteral("Features"), QStringLiteral("Modified")});
  captures_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  captures_table_->setAlternatingRowColors(true);
  captures_table_->setMinimumHeight(220);
  captures_table_->verticalHeader()->setVisible(false);
  for (int column = 0; column < 5; ++column) {
    captures_table_->horizontalHeader()->setSectionResizeMode(
        column, column == 1 ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
  }
  captures_card->content_layout()->addWidget(captures_table_);
  auto* capture_buttons = new QHBoxLayout;
  auto* select_all = ui::make_button(QStringLiteral("Select All"), "GhostButton", captures_card);
  auto* deselect_all = ui::make_button(QStringLiteral("Deselect All"), "GhostButton", captures_card);
  capture_buttons->addWidget(select_all);
  capture_buttons->addWidget(deselect_all);
  capture_buttons->addStretch(1);
  captures_card->content_layout()->addLayout(capture_buttons);
  layout->addWidget(captures_card);

  auto* checkpoint_header = new QHBoxLayout;
  checkpoint_header->addWidget(new ui::SectionTitle(QStringLiteral("Checkpoints"), content));
  checkpoint_header->addStretch(1);
  auto* refresh_checkpoints_button = ui::make_button(QStringLiteral("Refresh"), "SecondaryButton", content);
  refresh_checkpoints_button->setAccessibleName(QStringLiteral("Refresh checkpoints"));
  checkpoint_header->addWidget(refresh_checkpoints_button);
  layout->addLayout(checkpoint_header);

  auto* checkpoints_card = new ui::Card(18, 10, content);
  checkpoint_status_ = new QLabel(checkpoints_card);
  checkpoint_status_->setObjectName("StatusLabel");
  checkpoint_status_->setAccessibleDescription(QStringLiteral("Checkpoint status"));
  checkpoint_status_->setWordWrap(true);
  checkpoints_card->content_layout()->addWidget(checkpoint_status_);
  checkpoints_table_ = new QTableWidget(0, 7, checkpoints_card);
  checkpoints_table_->setAccessibleName(QStringLiteral("Checkpoints"));
  checkpoints_table_->setHorizontalHeaderLabels({QStringLiteral("Type"), QStringLiteral("Epoch"), QStringLiteral("Step"),
                                                 QStringLiteral("Train Loss"), QStringLiteral("Val Loss"),
                                                 QStringLiteral("Saved At"), QStringLiteral("Size")});
  checkpoints_table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  checkpoints_table_->setSelectionMode(QAbstractItemView::SingleSelection);
  checkpoints_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  checkpoints_table_->setAlternatingRowColors(true);
  checkpoints_table_->setMinimumHeight(200);
  checkpoints_table_->verticalHeader()->setVisible(false);
  for (int column = 0; column < 7; ++column) {
    checkpoints_table_->horizontalHeader()->setSectionResizeMode(
        column, column == 5 ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
  }
  checkpoints_card->content_layout()->addWidget(checkpoints_table_);
  auto* checkpoint_buttons = new QHBoxLayout;
  auto* deselect = ui::make_button(QStringLiteral("Deselect (start from scratch)"), "GhostButton", checkpoints_card);
  save_checkpoint_button_ = ui::make_button(QStringLiteral("Save as Trained Model"), "SecondaryButton", checkpoints_card);
  delete_all_button_ = ui::make_button(QStringLiteral("Delete All"), "DangerButton", checkpoints_card);
  checkpoint_buttons->addWidget(deselect);
  checkpoint_buttons->addWidget(save_checkpoint_button_);
  checkpoint_buttons->addStretch(1);
  checkpoint_buttons->addWidget(delete_all_button_);
  checkpoints_card->content_layout()->addLayout(checkpoint_buttons);
  layout->addWidget(checkpoints_card);
  layout->addStretch(1);

  connect(refresh_captures_button, &QPushButton::clicked, this, &TrainingTab::refresh_captures);
  connect(select_all, &QPushButton::clicked, this, [this] { set_all_captures_checked(true); });
  connect(deselect_all, &QPushButton::clicked, this, [this] { set_all_captures_checked(false); });
  connect(refresh_checkpoints_button, &QPushButton::clicked, this, &TrainingTab::refresh_epoch_checkpoints);
  connect(deselect, &QPushButton::clicked, this, &TrainingTab::deselect_checkpoint);
  connect(save_checkpoint_button_, &QPushButton::clicked, this, &TrainingTab::save_selected_checkpoint);
  connect(delete_all_button_, &QPushButton::clicked, this, &TrainingTab::delete_all_checkpoints);
  connect(checkpoints_table_, &QTableWidget::itemSelectionChanged, this, &TrainingTab::update_checkpoint_buttons);
  update_checkpoint_buttons();
  return page;
}

QWidget* TrainingTab::build_config_page() {
  QVBoxLayout* layout = nullptr;
  QWidget* page = page_with_margins(layout, 12, true);
  QWidget* content = layout->parentWidget();
  layout->addWidget(new ui::SectionTitle(QStringLiteral("Training parameters"), content));
  auto* card = new ui::Card(18, 8, content);
  parameters_ = new TrainingParametersPanel(project_, card);
  card->content_layout()->addWidget(parameters_);
  layout->addWidget(card);
  layout->addStretch(1);
  return page;
}

QWidget* TrainingTab::build_run_page() {
  QVBoxLayout* layout = nullptr;
  QWidget* page = page_with_margins(layout, 14, true);
  QWidget* content = layout->parentWidget();

  auto* header = new QHBoxLayout;
  header->addWidget(new ui::SectionTitle(QStringLiteral("Run training"), content));
  header->addStretch(1);
  stop_button_ = ui::make_button(QStringLiteral("Stop"), "StopButton", content);
  save_now_button_ = ui::make_button(QStringLiteral("Save Model Now"), "SecondaryButton", content);
  start_button_ = ui::make_button(QStringLiteral("Start Training"), "CompactPrimaryButton", content);
  for (QPushButton* button : {stop_button_, save_now_button_, start_button_}) {
    button->setFixedHeight(40);
    header->addWidget(button);
  }
  stop_button_->setEnabled(false);
  save_now_button_->setEnabled(false);
  layout->addLayout(header);

  auto* chart_card = new ui::Card(18, 12, content);
  chart_ = new LossChartWidget(chart_card);
  chart_->setMinimumHeight(280);
  chart_card->content_layout()->addWidget(chart_);
  layout->addWidget(chart_card, 1);

  auto* progress_card = new ui::Card(18, 12, content);
  status_ = new QLabel(QString::fromLatin1(READY_TO_TRAIN), progress_card);
  status_->setObjectName("StatusLabel");
  status_->setAccessibleDescription(QStringLiteral("Run status"));
  status_->setWordWrap(true);
  status_->setMinimumHeight(34);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  progress_card->content_layout()->addWidget(status_);
  auto* progress_row = new QHBoxLayout;
  progress_ = new QProgressBar(progress_card);
  progress_->setObjectName("ThinBar");
  progress_->setAccessibleName(QStringLiteral("Training progress"));
  progress_->setRange(0, 100);
  progress_->setValue(0);
  progress_->setFormat(QStringLiteral("%p%"));
  // The thin bar has no room for its text; the percentage stands beside it.
  progress_->setTextVisible(false);
  progress_row->addWidget(progress_, 1);
  percent_ = new QLabel(QStringLiteral("0%"), progress_card);
  percent_->setObjectName("StatusLabel");
  percent_->setAccessibleDescription(QStringLiteral("Progress percentage"));
  percent_->setFixedWidth(40);
  progress_row->addWidget(percent_);
  remaining_ = new QLabel(progress_card);
  remaining_->setObjectName("StatusLabel");
  remaining_->setAccessibleDescription(QStringLiteral("Remaining time"));
  remaining_->setMinimumWidth(80);
  progress_row->addWidget(remaining_);
  progress_card->content_layout()->addLayout(progress_row);
  layout->addWidget(progress_card);

  // ---- evaluation report slot: the run's evaluation report widget is added here ----
  report_slot_ = new QVBoxLayout;
  report_slot_->setContentsMargins(0, 0, 0, 0);
  report_slot_->setSpacing(14);
  layout->addLayout(report_slot_);
  // How the finished model does on the held-out tail of its captures, before the user plays it.
  auto* report_card = new ui::Card(18, 10, content);
  report_card->setObjectName("Card");
  auto* report_header = new QHBoxLayout;
  report_header->addWidget(new ui::SectionTitle(QStringLiteral("Evaluation report"), report_card));
  report_header->addStretch(1);
  report_status_ = new QLabel(report_card);
  report_status_->setObjectName("StatusLabel");
  report_status_->setAccessibleDescription(QStringLiteral("Evaluation status"));
  report_header->addWidget(report_status_);
  open_report_button_ = ui::make_button(QStringLiteral("Open HTML Report"), "SecondaryButton", report_card);
  open_report_button_->setAccessibleName(QStringLiteral("Open HTML Report"));
  open_report_button_->setEnabled(false);
  report_header->addWidget(open_report_button_);
  report_card->content_layout()->addLayout(report_header);
  report_view_ = new EvaluationReportView(report_card);
  report_view_->setVisible(false);
  report_card->content_layout()->addWidget(report_view_);
  report_card->setVisible(false);
  report_card_ = report_card;
  report_slot_->addWidget(report_card);
  connect(open_report_button_, &QPushButton::clicked, this, [this] {
    if (!report_html_.isEmpty()) QDesktopServices::openUrl(QUrl::fromLocalFile(report_html_));
  });

  connect(start_button_, &QPushButton::clicked, this, &TrainingTab::start_training);
  connect(stop_button_, &QPushButton::clicked, this, &TrainingTab::stop_training);
  connect(save_now_button_, &QPushButton::clicked, this, &TrainingTab::save_model_now);
  return page;
}

QWidget* TrainingTab::build_logs_page() {
  QVBoxLayout* layout = nullptr;
  QWidget* page = page_with_margins(layout, 10, false);

  auto* header = new QHBoxLayout;
  header->addWidget(new ui::SectionTitle(QStringLiteral("Training log"), page));
  header->addStretch(1);
  autoscroll_button_ = ui::make_button(QStringLiteral("Autoscroll: ON"), "GhostButton", page);
  autoscroll_button_->setAccessibleName(QStringLiteral("Autoscroll"));
  autoscroll_button_->setCheckable(true);
  autoscroll_button_->setChecked(true);
  auto* copy_all = ui::make_button(QStringLiteral("Copy All"), "GhostButton", page);
  auto* clear = ui::make_button(QStringLiteral("Clear"), "GhostButton", page);
  header->addWidget(autoscroll_button_);
  header->addWidget(copy_all);
  header->addWidget(clear);
  layout->addLayout(header);

  log_ = new QPlainTextEdit(page);
  log_->setObjectName("TrainingLog");
  log_->setAccessibleName(QStringLiteral("Training log"));
  log_->setReadOnly(true);
  log_->setMaximumBlockCount(LOG_LINE_LIMIT);
  log_->setPlaceholderText(QStringLiteral("Training output will appear here\u2026"));
  layout->addWidget(log_, 1);

  connect(autoscroll_button_, &QPushButton::toggled, this, [this](bool on) {
    autoscroll_button_->setText(on ? QStringLiteral("Autoscroll: ON") : QStringLiteral("Autoscroll: OFF"));
  });
  connect(copy_all, &QPushButton::clicked, this, &TrainingTab::copy_log);
  connect(clear, &QPushButton::clicked, this, &TrainingTab::clear_log);
  return page;
}

// ---- captures ----

void TrainingTab::refresh_captures() {
  std::vector<QString> checked;
  for (int row = 0; row < captures_table_->rowCount(); ++row) {
    const QTableWidgetItem* use = captures_table_->item(row, 0);
    if (use && use->checkState() == Qt::Checked) checked.push_back(use->data(PATH_ROLE).toString());
  }
  const bool check_all = checked.empty();

  const std::vector<services::CaptureInfo> captures = services::scan_captures(&project_);
  long long total_frames = 0;
  for (const services::CaptureInfo& capture : captures) total_frames += capture.frames;
  capture_total_->setText(QString::fromStdString(
      formatting::format_capture_frame_total(static_cast<long long>(captures.size()), total_frames)));

  const QSignalBlocker blocker(captures_table_);
  captures_table_->setRowCount(0);
  for (const services::CaptureInfo& capture : captures) {
    const int row = captures_table_->rowCount();
    captures_table_->insertRow(row);
    const QString path = qpath(capture.path);
    auto* use = new QTableWidgetItem;
    use->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    const bool was_checked = std::find(checked.begin(), checked.end(), path) != checked.end();
    use->setCheckState(check_all || was_checked ? Qt::Checked : Qt::Unchecked);
    use->setData(PATH_ROLE, path);
    captures_table_->setItem(row, 0, use);
    captures_table_->setItem(row, 1, new QTableWidgetItem(QString::fromStdString(capture.name)));
    captures_table_->setItem(row, 2, new QTableWidgetItem(QString::number(capture.frames)));
    auto* features = new QTableWidgetItem(capture.has_features ? QStringLiteral("Yes") : QStringLiteral("No"));
    if (capture.has_features) features->setForeground(QBrush(FEATURES_YES_COLOR));
    captures_table_->setItem(row, 3, features);
    captures_table_->setItem(row, 4, new QTableWidgetItem(QString::fromStdString(capture.modified)));
  }
  update_run_buttons();
}

void TrainingTab::set_all_captures_checked(bool checked) {
  for (int row = 0; row < captures_table_->rowCount(); ++row) {
    if (QTableWidgetItem* use = captures_table_->item(row, 0)) use->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
  }
}

std::vector<fs::path> TrainingTab::selected_capture_dirs() const {
  std::vector<fs::path> dirs;
  for (int row = 0; row < captures_table_->rowCount(); ++row) {
    const QTableWidgetItem* use = captures_table_->item(row, 0);
    if (use && use->checkState() == Qt::Checked) dirs.push_back(from_qpath(use->data(PATH_ROLE).toString()));
  }
  return dirs;
}

// ---- checkpoints ----

fs::path TrainingTab::checkpoint_dir() const { return project_.checkpoints_dir() / "current_run"; }

std::optional<fs::path> TrainingTab::selected_resume_checkpoint() const {
  const QList<QTableWidgetItem*> selected = checkpoints_table_->selectedItems();
  if (selected.isEmpty()) return std::nullopt;
  const QTableWidgetItem* first = checkpoints_table_->item(selected.first()->row(), 0);
  if (!first) return std::nullopt;
  return from_qpath(first->data(PATH_ROLE).toString());
}

void TrainingTab::refresh_epoch_checkpoints() {
  const std::optional<fs::path> previous = selected_resume_checkpoint();
  const std::vector<CheckpointEntry> entries = scan_epoch_checkpoints(checkpoint_dir());

  {
    const QSignalBlocker blocker(checkpoints_table_);
    checkpoints_table_->clearSelection();
    checkpoints_table_->setRowCount(0);
    int restore = -1;
    const std::optional<RunBestEpoch> best = run_best_epoch(entries);
    for (const CheckpointEntry& entry : entries) {
      const int row = checkpoints_table_->rowCount();
      checkpoints_table_->insertRow(row);
      auto* type = centred(capitalize_words(entry.kind));
      type->setData(PATH_ROLE, qpath(entry.path));
      checkpoints_table_->setItem(row, 0, type);
      checkpoints_table_->setItem(row, 1, centred(entry.epoch));
      checkpoints_table_->setItem(row, 2, centred(entry.step ? QString::number(*entry.step) : QStringLiteral("-")));
      checkpoints_table_->setItem(row, 3, centred(loss_cell_text(entry.train_loss)));
      checkpoints_table_->setItem(row, 4, centred(loss_cell_text(entry.val_loss)));
      checkpoints_table_->setItem(
          row, 5, new QTableWidgetItem(entry.saved_at.isEmpty() ? QStringLiteral("\u2013") : entry.saved_at));
      checkpoints_table_->setItem(row, 6, centred(QStringLiteral("%1 MB").arg(entry.size_mb, 0, 'f', 1)));
      if (best && is_best_epoch_checkpoint(entry, *best)) {
        checkpoints_table_->item(row, 1)->setText(entry.epoch + QStringLiteral(" (best)"));
        for (int column = 0; column < checkpoints_table_->columnCount(); ++column) {
          checkpoints_table_->item(row, column)->setToolTip(best_epoch_label(*best));
        }
      }
      if (previous && entry.path == *previous) restore = row;
    }
    if (restore >= 0) checkpoints_table_->selectRow(restore);
  }
  QString status =
      entries.empty()
          ? QStringLiteral("No checkpoints found. They appear here after epoch saves or Save Model Now.")
          : QStringLiteral("Select a checkpoint to resume training or save it as a trained model. Leave nothing "
                           "selected to start from scratch.");
  // The final model holds the best epoch's weights; the list says which epoch that is.
  if (const std::optional<RunBestEpoch> best = run_best_epoch(entries)) status += " " + best_epoch_label(*best) + ".";
  checkpoint_status_->setText(status);
  update_checkpoint_buttons();
}

void TrainingTab::update_checkpoint_buttons() {
  save_checkpoint_button_->setEnabled(!checkpoints_table_->selectedItems().isEmpty());
  delete_all_button_->setEnabled(checkpoints_table_->rowCount() > 0);
}

void TrainingTab::deselect_checkpoint() { checkpoints_table_->clearSelection(); }

void TrainingTab::save_selected_checkpoint() {
  const std::optional<fs::path> checkpoint = selected_resume_checkpoint();
  if (!checkpoint) {
    ui::show_warning(this, QStringLiteral("No Checkpoint Selected"),
                     QStringLiteral("Select a checkpoint to save as a trained model."));
    return;
  }
  Json summary;
  try {
    summary = checkpoint_export_summary(project_, *checkpoint);
  } catch (const std::exception& error) {
    ui::show_critical(this, QStringLiteral("Checkpoint Export Failed"), QString::fromStdString(error.what()));
    return;
  }
  offer_to_save(*checkpoint, summary);
}

void TrainingTab::delete_all_checkpoints() {
  const fs::path dir = checkpoint_dir();
  std::error_code error;
  if (!fs::is_directory(dir, error)) return;
  if (!ui::ask_yes_no(this, QStringLiteral("Delete Checkpoints"),
                      QStringLiteral("Delete all checkpoint files in checkpoints/current_run/?\n"
                                     "Saved trained models and final_model.pt will not be affected."))) {
    return;
  }
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (is_run_checkpoint_name(qpath(it->path().filename()))) doomed.push_back(it->path());
  }
  for (const fs::path& file : doomed) {
    std::error_code ignored;
    fs::remove(file, ignored);
    fs::remove(fs::path(file).replace_extension(".json"), ignored);
  }
  refresh_epoch_checkpoints();
}

// ---- the run ----

void TrainingTab::start_training() {
  if (training_thread) return;
  const std::vector<fs::path> captures = selected_capture_dirs();
  if (captures.empty()) {
    ui::show_warning(this, QStringLiteral("No Captures Selected"),
                     QStringLiteral("Select at least one capture before training."));
    return;
  }

  fs::path config_path;
  try {
    const recorder::KeybindList saved = keybinds_tab_ ? keybinds_tab_->save_current()
                                                      : recorder::load_keybinds_json(project_.keybinds_path(), true);
    const recorder::KeybindList keybinds = keys::require_ready_keybinds(saved, "training");
    // A pending autosave of the panel must not overwrite the full configuration written here.
    parameters_->flush_autosave();
    const Json config = build_training_config(project_, captures, keybinds, parameters_->collect_options());
    config_path = services::save_training_config(project_, config);
  } catch (const std::exception& error) {
    ui::show_critical(this, QStringLiteral("Training Setup Failed"), QString::fromStdString(error.what()));
    return;
  }

  const std::optional<fs::path> resume = selected_resume_checkpoint();
  stop_evaluation();
  report_card_->setVisible(false);
  report_view_->clear();
  report_html_.clear();
  log_->clear();
  chart_->reset(QStringLiteral("Waiting for initial validation."));
  estimator_.reset();
  remaining_->clear();
  if (resume) append_log(QStringLiteral("Resuming training from checkpoint: %1").arg(qpath(resume->filename())));
  append_log(QStringLiteral("Saved training config to %1").arg(relative(config_path)));

  on_progress(0);
  start_button_->setEnabled(false);
  stop_button_->setEnabled(true);
  save_now_button_->setEnabled(true);
  status_bar_text_->set_text(QStringLiteral("Training started\u2026"));
  status_bar_->setVisible(true);
  emit training_status_changed(QStringLiteral("Starting\u2026"));
  tabs_->setCurrentIndex(2);

  auto* thread = new QThread(this);
  thread->setObjectName(QStringLiteral("ldv-train"));
  auto* worker = new TrainingWorker(project_, config_path, resume);
  if (services_.prepare_worker) services_.prepare_worker(*worker);
  worker->moveToThread(thread);
  connect(thread, &QThread::started, worker, &TrainingWorker::run);
  connect(worker, &TrainingWorker::status, this, &TrainingTab::on_status);
  connect(worker, &TrainingWorker::progress, this, &TrainingTab::on_progress);
  connect(worker, &TrainingWorker::loss_point, this, &TrainingTab::on_loss_point);
  connect(worker, &TrainingWorker::val_loss_point, this, &TrainingTab::on_val_loss_point);
  connect(worker, &TrainingWorker::checkpoint_saved, this, &TrainingTab::on_checkpoint_saved);
  connect(worker, &TrainingWorker::finished, this, &TrainingTab::on_finished);
  connect(worker, &TrainingWorker::stopped, this, &TrainingTab::on_stopped);
  connect(worker, &TrainingWorker::error, this, &TrainingTab::on_error);
  // quit() is thread-safe: the thread ends without a round trip through the GUI thread, which
  // also lets a screen that is gone leave the thread to finish by itself.
  connect(worker, &TrainingWorker::finished, thread, &QThread::quit, Qt::DirectConnection);
  connect(worker, &TrainingWorker::stopped, thread, &QThread::quit, Qt::DirectConnection);
  connect(worker, &TrainingWorker::error, thread, &QThread::quit, Qt::DirectConnection);
  connect(thread, &QThread::finished, this, &TrainingTab::on_thread_finished);
  training_thread = thread;
  worker_ = worker;
  thread->start();
}

void TrainingTab::stop_training() {
  if (!worker_) return;
  worker_->request_stop();
  stop_button_->setEnabled(false);
  save_now_button_->setEnabled(false);
  append_log(QStringLiteral("Stop requested. Training will stop after the current batch or precompute step."));
}

void TrainingTab::save_model_now() {
  if (!worker_) return;
  worker_->request_save_and_stop();
  stop_button_->setEnabled(false);
  save_now_button_->setEnabled(false);
  append_log(QStringLiteral("Save requested. The trainer will write a loadable checkpoint at the next safe point and stop."));
}

void TrainingTab::on_status(const QString& line) {
  status_->setText(line);
  append_log(line);
  status_bar_text_->set_text(line);
  emit training_status_changed(line);
}

void TrainingTab::on_progress(int percent) {
  progress_->setValue(percent);
  percent_->setText(QStringLiteral("%1%").arg(progress_->value()));
}

void TrainingTab::on_loss_point(qlonglong completed, qlonglong total, double loss) {
  chart_->add_loss_point(completed, total, loss);
  if (const std::optional<QString> text = estimator_.add_point(completed, total, perf_counter())) {
    remaining_->setText(*text);
  }
}

void TrainingTab::on_val_loss_point(qlonglong completed, qlonglong total, double loss) {
  chart_->add_val_loss_point(completed, total, loss);
}

void TrainingTab::on_checkpoint_saved(const QString& path, qlonglong epoch, double train_loss) {
  append_log(checkpoint_saved_text(path, epoch, train_loss));
  refresh_epoch_checkpoints();
  // The next start resumes from the newest checkpoint unless the user deselects it.
  const fs::path saved = from_qpath(path);
  for (int row = 0; row < checkpoints_table_->rowCount(); ++row) {
    const QTableWidgetItem* item = checkpoints_table_->item(row, 0);
    if (item && from_qpath(item->data(PATH_ROLE).toString()) == saved) {
      checkpoints_table_->selectRow(row);
      break;
    }
  }
}

void TrainingTab::on_finished(const QString& message, const QString& path, const QVariantMap& summary) {
  append_log(message);
  on_progress(100);
  refresh_captures();  // the run may have computed features
  refresh_epoch_checkpoints();
  const fs::path file = from_qpath(path);
  const Json saved_summary = summary_to_json(summary);
  // The report is computed while the user decides whether to keep the model.
  if (!is_checkpoint_export(path, saved_summary)) start_evaluation(file, {});
  offer_to_save(file, saved_summary);
}

// ---- evaluation of a finished run ----

void TrainingTab::start_evaluation(const fs::path& model, const std::vector<fs::path>& datasets) {
  stop_evaluation();
  report_card_->setVisible(true);
  report_view_->setVisible(false);
  open_report_button_->setEnabled(false);
  report_status_->setText(QStringLiteral("Evaluating on the held-out captures\u2026"));
  append_log(QStringLiteral("[evaluation] Evaluating %1 on the validation tail of its captures.").arg(relative(model)));

  auto* thread = new QThread(this);
  thread->setObjectName(QStringLiteral("ldv-eval"));
  auto* worker = new EvaluationWorker(model, datasets);
  if (services_.prepare_evaluation) services_.prepare_evaluation(*worker);
  worker->moveToThread(thread);
  connect(thread, &QThread::started, worker, &EvaluationWorker::run);
  connect(worker, &EvaluationWorker::status, this, [this](const QString& line) {
    append_log(QStringLiteral("[evaluation] ") + line);
  });
  connect(worker, &EvaluationWorker::progress, this, [this](int percent) {
    report_status_->setText(QStringLiteral("Evaluating\u2026 %1%").arg(percent));
  });
  connect(worker, &EvaluationWorker::finished, this, &TrainingTab::on_evaluation_finished);
  connect(worker, &EvaluationWorker::failed, this, &TrainingTab::on_evaluation_failed);
  connect(worker, &EvaluationWorker::finished, thread, &QThread::quit, Qt::DirectConnection);
  connect(worker, &EvaluationWorker::failed, thread, &QThread::quit, Qt::DirectConnection);
  connect(thread, &QThread::finished, this, &TrainingTab::on_evaluation_thread_finished);
  evaluation_thread_ = thread;
  evaluation_worker_ = worker;
  thread->start();
}

void TrainingTab::stop_evaluation() {
  if (!evaluation_thread_) return;
  // As with a training run: never wait here; the thread ends on its own and takes the worker.
  evaluation_worker_->request_stop();
  QThread* thread = evaluation_thread_;
  EvaluationWorker* worker = evaluation_worker_;
  disconnect(worker, nullptr, this, nullptr);
  disconnect(thread, nullptr, this, nullptr);
  ui::let_thread_finish_alone(thread, worker);
  evaluation_thread_ = nullptr;
  evaluation_worker_ = nullptr;
}

void TrainingTab::on_evaluation_finished(const QString& json_path, const QString& html_path) {
  try {
    const Json report = read_json_file(from_qpath(json_path));
    report_view_->set_report(report);
    report_view_->setVisible(true);
    report_html_ = html_path;
    open_report_button_->setEnabled(true);
    report_status_->setText(QStringLiteral("Saved to %1").arg(relative(from_qpath(json_path))));
    append_log(QStringLiteral("[evaluation] Report written to %1 and %2")
                   .arg(relative(from_qpath(json_path)), relative(from_qpath(html_path))));
  } catch (const std::exception& error) {
    on_evaluation_failed(QString::fromStdString(error.what()));
  }
}

void TrainingTab::on_evaluation_failed(const QString& message) {
  report_status_->setText(QStringLiteral("Evaluation failed"));
  report_status_->setToolTip(message);
  append_log(QStringLiteral("[evaluation] Failed: ") + message);
}

void TrainingTab::on_evaluation_thread_finished() {
  if (!evaluation_thread_) return;
  evaluation_thread_->wait();
  delete evaluation_worker_;
  evaluation_thread_->deleteLater();
  evaluation_thread_ = nullptr;
  evaluation_worker_ = nullptr;
}

void TrainingTab::on_stopped(const QString& message) { append_log(message); }

void TrainingTab::on_error(const QString& report) {
  append_log(report);
  if (const auto gpu = errors::classify_gpu_error(report.toStdString())) {
    ui::GpuErrorDialog dialog(QString::fromStdString(gpu->title), QString::fromStdString(gpu->summary), report, this);
    dialog.exec();
    return;
  }
  ui::show_critical(this, QStringLiteral("Training Failed"), report);
}

void TrainingTab::on_thread_finished() {
  if (training_thread) {
    // Its finished signal is the thread's last act: the wait only joins it, and the worker can
    // go with nothing left to run in its thread.
    training_thread->wait();
    delete worker_;
    training_thread->deleteLater();
  }
  training_thread = nullptr;
  worker_ = nullptr;
  estimator_.reset();
  remaining_->clear();
  update_run_buttons();
  status_bar_->setVisible(false);
  emit training_status_changed(QString());
}

void TrainingTab::update_run_buttons() {
  const bool running = training_thread != nullptr;
  start_button_->setEnabled(!running && captures_table_->rowCount() > 0);
  if (!running) {
    stop_button_->setEnabled(false);
    save_now_button_->setEnabled(false);
  }
}

// ---- saving trained models ----

void TrainingTab::offer_to_save(const fs::path& file, const Json& summary) {
  const bool checkpoint = is_checkpoint_export(qpath(file), summary);
  const QString question =
      checkpoint ? QStringLiteral("A loadable checkpoint is ready. Save it as a trained model in the current project?")
                 : QStringLiteral("Training finished. Save this trained model to the current project?");
  if (!ui::ask_yes_no(this, QStringLiteral("Save Trained Model"), question)) {
    append_log(QStringLiteral("Trained model was not saved. Temporary bundle: %1").arg(relative(file)));
    return;
  }

  QInputDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Name Trained Model"));
  dialog.setLabelText(QStringLiteral("Model name:"));
  dialog.setInputMode(QInputDialog::TextInput);
  dialog.setTextValue((checkpoint ? QStringLiteral("Checkpoint ") : QStringLiteral("Model ")) +
                      QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH-mm")));
  if (auto* edit = dialog.findChild<QLineEdit*>()) edit->setAccessibleName(QStringLiteral("Model name"));
  if (dialog.exec() != QDialog::Accepted) {
    append_log(QStringLiteral("Save cancelled. Temporary bundle: %1").arg(relative(file)));
    return;
  }

  try {
    const projects::SavedModelInfo saved =
        projects::save_trained_model(project_, dialog.textValue().toStdString(), file, summary);
    append_log(QStringLiteral("Saved trained model '%1' to %2")
                   .arg(QString::fromStdString(saved.name))
                   .arg(relative(saved.path)));
    emit checkpoints_changed();
  } catch (const std::exception& error) {
    ui::show_critical(this, QStringLiteral("Save Trained Model Failed"), QString::fromStdString(error.what()));
  }
}

QString TrainingTab::relative(const fs::path& path) const {
  return QString::fromStdString(formatting::relative_to_project(project_, path));
}

// ---- the log ----

void TrainingTab::append_log(const QString& line) {
  QScrollBar* bar = log_->verticalScrollBar();
  const int kept = bar->value();
  log_->appendPlainText(line);
  if (autoscroll_button_->isChecked()) {
    bar->setValue(bar->maximum());
  } else {
    bar->setValue(kept);
  }
}

void TrainingTab::copy_log() { QApplication::clipboard()->setText(log_->toPlainText()); }

void TrainingTab::clear_log() { log_->clear(); }

}  // namespace ldv::training
