#include "desktop_app/recording/tab.h"

#include <QAbstractItemView>
#include <QBrush>
#include <QColor>
#include <QComboBox>
#include <QDesktopServices>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <cstdio>
#include <exception>
#include <system_error>

#include "common/errors.h"
#include "common/fs.h"
#include "desktop_app/keybinds/dialogs.h"
#include "desktop_app/keybinds/tab.h"
#include "desktop_app/services/capture_list.h"
#include "desktop_app/services/training_config.h"
#include "desktop_app/ui/kit/widgets.h"
#include "desktop_app/ui/shell/message_box.h"
#include "desktop_app/utils/errors.h"
#include "desktop_app/utils/formatting.h"
#include "desktop_app/utils/keys.h"
#include "recorder/keybinds_io.h"

namespace ldv::recording {
namespace fs = std::filesystem;

namespace {

constexpr int PATH_ROLE = Qt::UserRole;
const QColor FEATURES_YES_COLOR(0x3E, 0xCF, 0x8E);

// One decimal as printf rounds it (exact binary value, ties to even): 3.25 -> "3.2".
QString one_decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return QString::fromLatin1(text);
}

QString qpath(const fs::path& path) { return QString::fromStdString(path_text(path)); }
fs::path from_qpath(const QString& text) { return fs::path(text.toStdU16String()); }

double scale_or_default(const Json& model, const char* name, double fallback) {
  if (!model.contains(name) || model[name].is_null()) return fallback;
  return model[name].get<double>();
}

input::KeyCode default_toggle_key() {
  try {
    return input::get_keycode(input::KeyboardKey(std::string("x")));
  } catch (...) {
    // Only a platform without a key table gets here; the hook layer reports "x" by its character.
    return input::KeyCode('x', std::string("x"));
  }
}

}  // namespace

// ---- texts and rules ----

namespace {

// Window titles can be long (a browser tab, a level name) and file names stop at 255 bytes: a
// name cut here, at a character boundary and without a trailing "_", still leaves room for the
// date, the "_2" suffixes and any script's bytes per character.
constexpr qsizetype MAX_LABEL_SLUG_CHARACTERS = 60;
constexpr qsizetype MAX_CAPTURE_SLUG_CHARACTERS = 100;

std::string cut_slug(const std::string& slug, qsizetype characters) {
  QList<uint> points = QString::fromStdString(slug).toUcs4();
  if (points.size() <= characters) return slug;
  points.resize(characters);
  while (points.size() > 1 && points.back() == '_') points.removeLast();
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), points.size()).toStdString();
}

}  // namespace

std::string default_capture_name(const std::string& window_label, const QDateTime& now) {
  return cut_slug(formatting::slugify(window_label), MAX_LABEL_SLUG_CHARACTERS) + "_" +
         now.toString(QStringLiteral("yyyyMMdd_HHmmss")).toStdString();
}

fs::path unique_capture_dir(const fs::path& datasets_dir, const std::string& capture_name) {
  const std::string stem = cut_slug(formatting::slugify(capture_name), MAX_CAPTURE_SLUG_CHARACTERS);
  // Slugs keep letters of every script: the path is built from UTF-8 on every platform.
  const auto utf8_path = [](const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); };
  fs::path candidate = datasets_dir / utf8_path(stem);
  std::error_code ignored;
  for (int suffix = 2; fs::exists(candidate, ignored); ++suffix) {
    candidate = datasets_dir / utf8_path(stem + "_" + std::to_string(suffix));
  }
  return candidate;
}

QString recording_progress_text(qint64 frames, double seconds) {
  return QStringLiteral("Recording  \u2022  %1 frames  \u2022  %2s elapsed").arg(frames).arg(one_decimal(seconds));
}

QString recording_short_status(qint64 frames, double seconds) {
  const auto whole = static_cast<long long>(std::floor(std::max(0.0, seconds)));
  return QStringLiteral("%1f \u00b7 %2s").arg(frames).arg(whole);
}

QString recording_saved_text(const QString& path, qint64 frames, double seconds) {
  const QString name = QFileInfo(path).fileName();
  return QStringLiteral("Saved %1 frames to '%2'  \u2014  %3s total").arg(frames).arg(name).arg(one_decimal(seconds));
}

QString window_count_text(std::size_t count) {
  if (count == 0) return QStringLiteral("No visible windows found. Open the game window and click Refresh.");
  return QStringLiteral("Found %1 visible windows.").arg(count);
}

QString listener_unavailable_text(const QString& error) {
  return QStringLiteral("Toggle key listener unavailable: %1. Use the buttons to start or stop.").arg(error);
}

std::optional<int> gamepad_index_for(const recorder::KeybindList& keybinds, int spin_value) {
  if (!recorder::keybinds_require_physical_gamepad(keybinds)) return std::nullopt;
  return spin_value;
}

std::pair<double, double> mouse_scales_from_config(const Json& config) {
  double x = input::DEFAULT_MOUSE_NORM_ABS_MAX_X;
  double y = input::DEFAULT_MOUSE_NORM_ABS_MAX_Y;
  if (config.is_object() && config.contains("model") && config["model"].is_object()) {
    const Json& model = config["model"];
    x = scale_or_default(model, "mouse_norm_abs_max_x", x);
    y = scale_or_default(model, "mouse_norm_abs_max_y", y);
  }
  return {x, y};
}

bool is_deletable_capture(const fs::path& datasets_dir, const fs::path& path) {
  return is_strictly_inside(resolve_path(path), resolve_path(datasets_dir));
}

// ---- the screen ----

RecordingTab::RecordingTab(const projects::Project& project, keybinds::KeybindsTab* keybinds_tab, QWidget* parent,
                           RecordingTabServices services)
    : ui::WorkspaceTab(parent),
      project_(project),
      keybinds_tab_(keybinds_tab),
      services_(std::move(services)),
      toggle_key_(default_toggle_key()) {
  if (!services_.list_windows) services_.list_windows = [] { return recorder::list_windows(false); };
  if (!services_.request_capture_permission) {
    services_.request_capture_permission = [] { recorder::ensure_capture_permissions(true); };
  }
  if (!services_.record) services_.record = default_record_function();
  if (!services_.capture_key) {
    services_.capture_key = [](QWidget* parent) { return keybinds::KeyCaptureDialog::capture(parent); };
  }
  if (!services_.open_url) services_.open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };

  setObjectName("RecordingTab");
  QVBoxLayout* layout = ui::make_scroll_page(this, 18);
  QWidget* content = layout->parentWidget();

  auto* title = new QLabel(QStringLiteral("Recording"), content);
  title->setObjectName("PageTitle");
  layout->addWidget(title);
  auto* subtitle = new QLabel(QStringLiteral("Capture a gameplay dataset from a live window."), content);
  subtitle->setObjectName("PageSubtitle");
  subtitle->setWordWrap(true);
  layout->addWidget(subtitle);

  layout->addWidget(new ui::SectionTitle(QStringLiteral("Setup"), content));
  layout->addWidget(build_setup_card(content));
  layout->addWidget(new ui::SectionTitle(QStringLiteral("Control"), content));
  layout->addWidget(build_control_card(content));
  layout->addWidget(build_captures_section(content));
  layout->addStretch(1);

  connect(this, &RecordingTab::status_changed, this, &ui::WorkspaceTab::activity_status_changed);
  // Emitted on the listener's thread; the slot must run on the GUI thread.
  connect(this, &RecordingTab::toggle_key_pressed, this, &RecordingTab::on_toggle_key_pressed, Qt::QueuedConnection);

  QTimer::singleShot(0, this, [this] {
    refresh_windows();
    refresh_captures();
    // The window count would hide it: a hotkey that does nothing must be explained.
    if (!listener_error_.isEmpty()) status_->setText(listener_unavailable_text(listener_error_));
  });
  start_toggle_listener();
}

RecordingTab::~RecordingTab() {
  // No callback may reach this object once it is gone: stop() joins the listener's thread.
  if (listener_) listener_->stop();
  if (record_thread) {
    // The workspace is never closed while recording, but if it happens the GUI must not wait
    // for a capture loop (and whatever window lookup it is in): ask the worker to stop and let
    // the thread end on its own, deleting itself and the worker when it has finished. The
    // worker itself is not touched: its thread may have ended and deleted it already.
    stop_flag_->store(true);
    QThread* thread = record_thread;
    thread->setParent(nullptr);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    if (thread->isFinished()) thread->deleteLater();  // ended before the connection was made
  }
}

QWidget* RecordingTab::build_setup_card(QWidget* parent) {
  auto* card = new ui::Card(18, 12, parent);
  QVBoxLayout* layout = card->content_layout();

  auto* window_row = new QWidget(card);
  auto* window_layout = new QHBoxLayout(window_row);
  window_layout->setContentsMargins(0, 0, 0, 0);
  window_layout->setSpacing(10);
  window_combo_ = new QComboBox(window_row);
  ui::ignore_wheel_unless_focused(window_combo_);
  window_combo_->setAccessibleName(QStringLiteral("Window"));
  window_combo_->setToolTip(QStringLiteral("Select the game window to capture"));
  window_combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  window_combo_->setMinimumContentsLength(24);
  window_layout->addWidget(window_combo_, 1);
  refresh_windows_button_ = ui::make_button(QStringLiteral("Refresh"), "SecondaryButton", window_row);
  refresh_windows_button_->setAccessibleDescription(QStringLiteral("Refresh the window list"));
  window_layout->addWidget(refresh_windows_button_);
  layout->addWidget(ui::form_row(QStringLiteral("Window"), window_row, card));

  capture_name_ = new QLineEdit(card);
  capture_name_->setAccessibleName(QStringLiteral("Capture name"));
  capture_name_->setPlaceholderText(QStringLiteral("Auto-generated if left empty"));
  layout->addWidget(ui::form_row(QStringLiteral("Capture name"), capture_name_, card));

  auto* key_row = new QWidget(card);
  auto* key_layout = new QHBoxLayout(key_row);
  key_layout->setContentsMargins(0, 0, 0, 0);
  key_layout->setSpacing(10);
  key_badge_ = new QLabel(QString::fromStdString(keys::key_label(toggle_key_)), key_row);
  key_badge_->setObjectName("KeyBadge");
  key_badge_->setAccessibleDescription(QStringLiteral("Toggle key"));
  key_layout->addWidget(key_badge_);
  change_key_button_ = ui::make_button(QStringLiteral("Change"), "SecondaryButton", key_row);
  key_layout->addWidget(change_key_button_);
  key_layout->addStretch(1);
  layout->addWidget(ui::form_row(QStringLiteral("Toggle key  (press to start/stop recording)"), key_row, card));

  start_delay_ = new QDoubleSpinBox(card);

  ui::ignore_wheel_unless_focused(start_delay_);
  start_delay_->setAccessibleName(QStringLiteral("Start delay"));
  start_delay_->setRange(0.0, 30.0);
  start_delay_->setSingleStep(0.5);
  start_delay_->setDecimals(1);
  start_delay_->setValue(3.0);
  start_delay_->setSuffix(QStringLiteral(" s"));
  start_delay_->setToolTip(
      QStringLiteral("Seconds to wait before recording starts \u2014 use this to switch to your game window"));
  layout->addWidget(ui::form_row(QStringLiteral("Start delay"), start_delay_, card));

  gamepad_index_ = new QSpinBox(card);

  ui::ignore_wheel_unless_focused(gamepad_index_);
  gamepad_index_->setAccessibleName(QStringLiteral("Gamepad index"));
  gamepad_index_->setRange(0, 15);
  gamepad_index_->setValue(0);
  gamepad_index_->setToolTip(
      QStringLiteral("Physical controller index of the joystick layer (0 = first pad). Used when the keybinds "
                     "include gamepad buttons or stick delta."));
  layout->addWidget(ui::form_row(QStringLiteral("Gamepad index"), gamepad_index_, card));

  connect(refresh_windows_button_, &QPushButton::clicked, this, &RecordingTab::refresh_windows);
  connect(change_key_button_, &QPushButton::clicked, this, &RecordingTab::choose_toggle_key);
  return card;
}

QWidget* RecordingTab::build_control_card(QWidget* parent) {
  const ui::ControlCard parts =
      ui::make_control_card(QString::fromLatin1(READY_STATUS), "RecordingStatus", QStringLiteral("Recording status"),
                            QStringLiteral("Recording progress"), QStringLiteral("Stop Recording"),
                            QStringLiteral("Start Recording"), parent);
  status_ = parts.status;
  progress_ = parts.progress;
  stop_button_ = parts.stop;
  start_button_ = parts.start;
  connect(start_button_, &QPushButton::clicked, this, &RecordingTab::start_recording);
  connect(stop_button_, &QPushButton::clicked, this, &RecordingTab::stop_recording);
  return parts.card;
}

QWidget* RecordingTab::build_captures_section(QWidget* parent) {
  auto* section = new QWidget(parent);
  auto* layout = new QVBoxLayout(section);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);

  auto* header = new QHBoxLayout;
  header->setSpacing(12);
  header->addWidget(new ui::SectionTitle(QStringLiteral("Saved captures"), section));
  capture_total_ = new QLabel(section);
  capture_total_->setObjectName("StatusLabel");
  capture_total_->setAccessibleDescription(QStringLiteral("Capture total"));
  header->addWidget(capture_total_);
  header->addStretch(1);
  refresh_captures_button_ = ui::make_button(QStringLiteral("Refresh"), "SecondaryButton", section);
  // Two buttons read "Refresh" on this page; automation tells them apart by name.
  refresh_captures_button_->setAccessibleName(QStringLiteral("Refresh captures"));
  header->addWidget(refresh_captures_button_);
  layout->addLayout(header);

  captures_table_ = new QTableWidget(0, 5, section);
  captures_table_->setAccessibleName(QStringLiteral("Saved captures"));
  captures_table_->setHorizontalHeaderLabels(
      {QStringLiteral("Name"), QStringLiteral("Frames"), QStringLiteral("Duration"), QStringLiteral("Features"),
       QStringLiteral("Modified")});
  captures_table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  captures_table_->setSelectionMode(QAbstractItemView::SingleSelection);
  captures_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  captures_table_->setAlternatingRowColors(true);
  captures_table_->setMinimumHeight(240);
  captures_table_->verticalHeader()->setVisible(false);
  captures_table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  for (int column = 1; column < 5; ++column) {
    captures_table_->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  }
  layout->addWidget(captures_table_);

  auto* actions = new QHBoxLayout;
  actions->setSpacing(12);
  reveal_button_ = ui::make_button(QStringLiteral("Show in Finder"), "SecondaryButton", section);
  delete_button_ = ui::make_button(QStringLiteral("Delete"), "DangerButton", section);
  actions->addWidget(reveal_button_);
  actions->addWidget(delete_button_);
  actions->addStretch(1);
  layout->addLayout(actions);

  connect(refresh_captures_button_, &QPushButton::clicked, this, &RecordingTab::refresh_captures);
  connect(reveal_button_, &QPushButton::clicked, this, &RecordingTab::reveal_selected_capture);
  connect(delete_button_, &QPushButton::clicked, this, &RecordingTab::delete_selected_capture);
  return section;
}

void RecordingTab::start_toggle_listener() {
  listener_ = std::make_unique<ToggleKeyListener>([this] { emit toggle_key_pressed(); }, toggle_key_);
  try {
    listener_->start();
    listener_error_.clear();
  } catch (const std::exception& error) {
    listener_.reset();
    listener_error_ = QString::fromStdString(error.what());
    status_->setText(listener_unavailable_text(listener_error_));
  }
}

// ---- windows and captures ----

void RecordingTab::refresh_windows() {
  refresh_windows_button_->setEnabled(false);
  try {
    windows_ = services_.list_windows();
    status_->setToolTip(QString());
    status_->setText(window_count_text(windows_.size()));
  } catch (...) {
    windows_.clear();
    const QString message = QString::fromStdString(errors::window_discovery_error_message(std::current_exception()));
    status_->setText(message);
    status_->setToolTip(message);
  }
  window_combo_->clear();
  for (const recorder::WindowInfo& window : windows_) {
    window_combo_->addItem(QString::fromStdString(window.label()), QString::fromStdString(window.id));
    window_combo_->setItemData(window_combo_->count() - 1, QString::fromStdString(window.describe()),
                               Qt::ToolTipRole);
  }
  refresh_windows_button_->setEnabled(true);
}

void RecordingTab::refresh_captures() {
  const std::vector<services::CaptureInfo> captures = services::scan_captures(&project_);
  captures_table_->setRowCount(0);
  long long total_frames = 0;
  for (const services::CaptureInfo& capture : captures) {
    const int row = captures_table_->rowCount();
    captures_table_->insertRow(row);
    auto* name = new QTableWidgetItem(QString::fromStdString(capture.name));
    name->setData(PATH_ROLE, qpath(capture.path));
    captures_table_->setItem(row, 0, name);
    captures_table_->setItem(row, 1, new QTableWidgetItem(QString::number(capture.frames)));
    captures_table_->setItem(row, 2, new QTableWidgetItem(one_decimal(capture.duration) + "s"));
    auto* features = new QTableWidgetItem(capture.has_features ? QStringLiteral("Yes") : QStringLiteral("No"));
    if (capture.has_features) features->setForeground(QBrush(FEATURES_YES_COLOR));
    captures_table_->setItem(row, 3, features);
    captures_table_->setItem(row, 4, new QTableWidgetItem(QString::fromStdString(capture.modified)));
    total_frames += capture.frames;
  }
  capture_total_->setText(QString::fromStdString(
      formatting::format_capture_frame_total(static_cast<long long>(captures.size()), total_frames)));
  emit captures_changed();
}

std::optional<fs::path> RecordingTab::selected_capture_path() const {
  const QList<QTableWidgetItem*> selected = captures_table_->selectedItems();
  if (selected.isEmpty()) return std::nullopt;
  const QTableWidgetItem* name = captures_table_->item(selected.first()->row(), 0);
  if (!name) return std::nullopt;
  const QString path = name->data(PATH_ROLE).toString();
  if (path.isEmpty()) return std::nullopt;
  return from_qpath(path);
}

void RecordingTab::reveal_selected_capture() {
  const auto path = selected_capture_path();
  if (!path) return;
  services_.open_url(QUrl::fromLocalFile(qpath(*path)));
}

void RecordingTab::delete_selected_capture() {
  const auto path = selected_capture_path();
  if (!path || record_thread) return;
  if (!is_deletable_capture(project_.datasets_dir(), *path)) {
    ui::show_warning(this, QStringLiteral("Delete Blocked"),
                     QStringLiteral("Only datasets inside this project can be deleted."));
    return;
  }
  const QString name = QString::fromStdString(path_text(path->filename()));
  if (!ui::ask_yes_no(this, QStringLiteral("Delete Capture"), QStringLiteral("Delete capture '%1'?").arg(name))) {
    return;
  }
  std::error_code error;
  fs::remove_all(*path, error);
  if (error) {
    ui::show_critical(this, QStringLiteral("Delete Failed"), QString::fromStdString(error.message()));
  }
  refresh_captures();
}

// ---- the toggle key ----

void RecordingTab::choose_toggle_key() {
  if (listener_) listener_->suspend();
  std::optional<input::KeyCode> captured;
  try {
    captured = services_.capture_key(this);
  } catch (...) {
    captured.reset();
  }
  if (listener_) listener_->resume();
  if (!captured) return;
  toggle_key_ = *captured;
  key_badge_->setText(QString::fromStdString(keys::key_label(toggle_key_)));
  if (listener_) listener_->set_target(toggle_key_);
}

void RecordingTab::on_toggle_key_pressed() {
  if (!isVisible()) return;
  if (record_thread) {
    stop_recording();
  } else {
    start_recording();
  }
}

// ---- recording ----

void RecordingTab::start_recording() {
  if (record_thread) return;
  if (window_combo_->currentIndex() < 0) {
    ui::show_warning(this, QStringLiteral("No Window Selected"), QStringLiteral("Select a visible window first."));
    return;
  }

  recorder::KeybindList keybinds;
  try {
    const recorder::KeybindList saved = keybinds_tab_ ? keybinds_tab_->save_current()
                                                      : recorder::load_keybinds_json(project_.keybinds_path(), true);
    keybinds = keys::require_ready_keybinds(saved, KEYBINDS_PURPOSE);
  } catch (const std::exception& error) {
    ui::show_critical(this, QStringLiteral("Invalid Keybinds"), QString::fromStdString(error.what()));
    return;
  }

  RecordJob job;
  job.window_id = window_combo_->currentData().toString();
  job.window_label = window_combo_->currentText();
  std::string capture_name = capture_name_->text().trimmed().toStdString();
  if (capture_name.empty()) {
    capture_name = default_capture_name(job.window_label.toStdString(), QDateTime::currentDateTime());
  }

  try {
    const fs::path datasets = project_.datasets_dir();
    fs::create_directories(datasets);
    job.save_path = unique_capture_dir(datasets, capture_name);
    services_.request_capture_permission();
    const auto [scale_x, scale_y] = mouse_scales_from_config(services::load_default_training_config(&project_));
    job.mouse_norm_abs_max_x = scale_x;
    job.mouse_norm_abs_max_y = scale_y;
  } catch (...) {
    ui::show_critical(this, QStringLiteral("Recording Setup Failed"),
                      QString::fromStdString(errors::window_discovery_error_message(std::current_exception())));
    return;
  }

  job.toggle_key = toggle_key_;
  job.start_delay = start_delay_->value();
  job.gamepad_index = gamepad_index_for(keybinds, gamepad_index_->value());
  job.project_root = project_.root;
  job.keybinds = std::move(keybinds);

  auto* thread = new QThread(this);
  thread->setObjectName(QStringLiteral("ldv-record"));
  auto* worker = new RecordWorker(std::move(job), services_.record);
  worker->moveToThread(thread);
  connect(thread, &QThread::started, worker, &RecordWorker::run);
  connect(worker, &RecordWorker::status, this, &RecordingTab::on_status);
  connect(worker, &RecordWorker::frame, this, &RecordingTab::on_frame);
  connect(worker, &RecordWorker::finished, this, &RecordingTab::on_finished);
  connect(worker, &RecordWorker::error, this, &RecordingTab::on_error);
  // quit() is thread-safe; calling it directly ends the thread without a round trip through the
  // GUI thread (which also makes the destructor's detach work without an event loop here).
  connect(worker, &RecordWorker::finished, thread, &QThread::quit, Qt::DirectConnection);
  connect(worker, &RecordWorker::error, thread, &QThread::quit, Qt::DirectConnection);
  connect(thread, &QThread::finished, worker, &QObject::deleteLater);
  connect(thread, &QThread::finished, this, &RecordingTab::on_thread_finished);
  record_thread = thread;
  worker_ = worker;
  stop_flag_ = worker->stop_flag();
  thread->start();

  set_idle_controls(false);
  progress_->setRange(0, 0);
  status_->setToolTip(QString());
  status_->setText(QStringLiteral("Recording is starting..."));
  emit status_changed(QStringLiteral("Starting\u2026"));
}

void RecordingTab::stop_recording() {
  if (!record_thread) return;
  status_->setText(QStringLiteral("Stopping after the current frame..."));
  stop_flag_->store(true);
}

void RecordingTab::on_status(const QString& text) { status_->setText(text); }

void RecordingTab::on_frame(qint64 frames, double seconds) {
  status_->setText(recording_progress_text(frames, seconds));
  emit status_changed(recording_short_status(frames, seconds));
}

void RecordingTab::on_finished(const QString& path, qint64 frames, double seconds) {
  progress_->setRange(0, 1);
  progress_->setValue(1);
  status_->setText(recording_saved_text(path, frames, seconds));
  refresh_captures();
}

void RecordingTab::on_error(const QString& text) {
  progress_->setRange(0, 1);
  progress_->setValue(0);
  status_->setText(QStringLiteral("Recording failed."));
  ui::show_critical(this, QStringLiteral("Recording Failed"), text);
}

void RecordingTab::on_thread_finished() {
  // The worker deletes itself (connected to the thread's finished signal).
  if (record_thread) record_thread->deleteLater();
  record_thread = nullptr;
  worker_ = nullptr;
  stop_flag_.reset();
  set_idle_controls(true);
  emit status_changed(QString());
}

void RecordingTab::set_idle_controls(bool idle) {
  start_button_->setEnabled(idle);
  change_key_button_->setEnabled(idle);
  stop_button_->setEnabled(!idle);
  // The setup belongs to the recording in progress, and the capture being written must not be
  // deleted under the frame writer.
  for (QWidget* field : {static_cast<QWidget*>(window_combo_), static_cast<QWidget*>(refresh_windows_button_),
                         static_cast<QWidget*>(capture_name_), static_cast<QWidget*>(start_delay_),
                         static_cast<QWidget*>(gamepad_index_), static_cast<QWidget*>(delete_button_)}) {
    field->setEnabled(idle);
  }
}

}  // namespace ldv::recording
