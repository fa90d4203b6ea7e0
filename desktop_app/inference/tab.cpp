#include "desktop_app/inference/tab.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QThread>
#include <QToolButton>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <cmath>
#include <exception>
#include <iostream>
#include <memory>

#include "common/errors.h"
#include "desktop_app/inference/bindings.h"
#include "desktop_app/inference/model_overrides.h"
#include "desktop_app/inference/runtime_config.h"
#include "desktop_app/inference/thresholds.h"
#include "desktop_app/keybinds/dialogs.h"
#include "desktop_app/keybinds/tab.h"
#include "desktop_app/recording/worker.h"
#include "desktop_app/services/devices.h"
#include "desktop_app/ui/dialogs/gpu_error_dialog.h"
#include "desktop_app/ui/kit/widgets.h"
#include "desktop_app/ui/shell/message_box.h"
#include "desktop_app/utils/errors.h"
#include "desktop_app/utils/formatting.h"
#include "desktop_app/utils/keys.h"
#include "models/v1/inference/inference_keybinds.h"
#include "recorder/keybinds_io.h"

namespace ldv::inference {
namespace fs = std::filesystem;

namespace {

constexpr int SECTION_ROLE = Qt::UserRole;
constexpr int KEY_INDEX_ROLE = Qt::UserRole + 1;
constexpr int THRESHOLD_COLUMN = 4;
const QString TRACEBACK_HINT = QStringLiteral("Full traceback is in the inference log.");

QString qpath(const fs::path& path) { return QString::fromStdU16String(path.u16string()); }

bool is_analog(const recorder::KeyBinding& key) {
  return key.type == recorder::KeyType::mouse_delta || key.type == recorder::KeyType::stick_delta;
}

QString fixed3(const Json& value) {
  return value.is_number() ? QString::number(value.get<double>(), 'f', 3) : QStringLiteral("n/a");
}

QStringList text_lines(const QString& text) {
  QStringList lines = text.split('\n');
  return lines;
}

QString last_non_blank_line(const QString& text) {
  const QStringList lines = text.split('\n');
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->trimmed().isEmpty()) return it->trimmed();
  }
  return QString();
}

}  // namespace

// ---- texts and rules ----

QString key_type_text(const recorder::KeyBinding& key) {
  switch (key.type) {
    case recorder::KeyType::keyboard:
      return key.tap_event ? QStringLiteral("Keyboard Tap") : QStringLiteral("Keyboard");
    case recorder::KeyType::mouse:
      return key.tap_event ? QStringLiteral("Mouse Tap") : QStringLiteral("Mouse Button");
    case recorder::KeyType::mouse_delta:
      return QStringLiteral("Mouse Delta");
    case recorder::KeyType::stick_delta:
      return QStringLiteral("Stick Delta");
    case recorder::KeyType::gamepad_button:
      return QStringLiteral("Gamepad Button");
  }
  return QString::fromUtf8(recorder::key_type_name(key.type).data());
}

QString saved_model_combo_text(const projects::SavedModelInfo& model) {
  return QStringLiteral("%1  -  %2  -  %3 MB")
      .arg(QString::fromStdString(model.name), QString::fromStdString(model.created_at),
           QString::number(model.size_mb, 'f', 1));
}

QString threshold_tooltip(const Json& stats, const std::string& section, std::size_t index) {
  const Json* entry = nullptr;
  if (stats.is_object()) {
    const auto found = stats.find(section);
    if (found != stats.end() && found->is_array() && index < found->size() && (*found)[index].is_object()) {
      entry = &(*found)[index];
    }
  }
  if (!entry) return QStringLiteral("Per-action probability threshold used during inference.");
  const auto member = [&](const char* name) {
    const auto it = entry->find(name);
    return it == entry->end() ? Json(nullptr) : *it;
  };
  const Json quality = member("quality");
  const QString quality_text = quality.is_string()   ? QString::fromStdString(quality.get<std::string>())
                               : quality.is_null()   ? QStringLiteral("unknown")
                                                     : QString::fromStdString(quality.dump());
  return QStringLiteral("Calibrated threshold\nPrecision: %1\nRecall: %2\nPredicted rate: %3\nQuality: %4")
      .arg(fixed3(member("precision")), fixed3(member("recall")), fixed3(member("predicted_rate")), quality_text);
}

QString running_status_text(long long frames, double seconds, long long actions) {
  const double fps = static_cast<double>(frames) / std::max(seconds, 0.000001);
  return QStringLiteral("Running  -  %1 frames  -  %2 fps  -  %3 actions sent")
      .arg(frames)
      .arg(QString::number(fps, 'f', 1))
      .arg(actions);
}

double spin_threshold(const domain::ThresholdMap& thresholds, const std::string& section, std::size_t index) {
  double value = DEFAULT_THRESHOLD;
  const auto found = thresholds.find(section);
  if (found != thresholds.end() && index < found->second.size()) value = found->second[index];
  if (!std::isfinite(value)) value = DEFAULT_THRESHOLD;
  return std::clamp(value, MIN_SPIN_THRESHOLD, MAX_SPIN_THRESHOLD);
}

void set_threshold(domain::ThresholdMap& thresholds, const std::string& section, std::size_t index,
                   std::size_t key_count, double value) {
  std::vector<double>& values = thresholds[section];
  if (values.size() < std::max(key_count, index + 1)) values.resize(std::max(key_count, index + 1), DEFAULT_THRESHOLD);
  values[index] = std::nearbyint(value * 1e6) / 1e6;
}

std::map<std::string, bool> section_enabled_flags(const recorder::KeybindList& keybinds) {
  std::map<std::string, bool> flags;
  for (const recorder::KeybindSection& section : keybinds) flags[section.section_name] = section.enabled;
  return flags;
}

bool is_imported_project(const projects::Project& project) {
  const auto& from = project.metadata.imported_from;
  return project.is_inference_only() || (from && from->is_object() && !from->empty());
}

// ---- the screen ----

InferenceTab::InferenceTab(const projects::Project& project, keybinds::KeybindsTab* keybinds_tab, QWidget* parent,
                           InferenceTabServices services)
    : ui::WorkspaceTab(parent),
      project_(project),
      keybinds_tab_(keybinds_tab),
      services_(std::move(services)),
      imported_(is_imported_project(project)) {
  if (!services_.list_windows) services_.list_windows = [] { return recorder::list_windows(false); };
  if (!services_.capture_gamepad_button) {
    services_.capture_gamepad_button = [](QWidget* parent) {
      return keybinds::GamepadButtonCaptureDialog::capture(parent);
    };
  }
  try {
    pause_key_ = input::get_keycode(input::KeyboardKey(std::string("p")));
  } catch (const std::exception&) {
    pause_key_.reset();
  }

  setObjectName("InferenceTab");
  QVBoxLayout* layout = ui::make_scroll_page(this, 18);
  QWidget* content = layout->parentWidget();

  auto* title = new QLabel(QStringLiteral("Inference"), content);
  title->setObjectName("PageTitle");
  layout->addWidget(title);
  auto* subtitle = new QLabel(QStringLiteral("Load a trained model and let it play the game."), content);
  subtitle->setObjectName("PageSubtitle");
  subtitle->setWordWrap(true);
  layout->addWidget(subtitle);

  layout->addWidget(new ui::SectionTitle(QStringLiteral("Setup"), content));
  layout->addWidget(build_setup_card(content));
  layout->addWidget(new ui::SectionTitle(QStringLiteral("Active capabilities"), content));
  layout->addWidget(build_capabilities_card(content));
  layout->addWidget(new ui::SectionTitle(QStringLiteral("Control"), content));
  layout->addWidget(build_control_card(content));
  layout->addWidget(build_actions_section(content));

  log_section_ = new ui::CollapsibleSection(QStringLiteral("Inference log"), false, content);
  log_section_->header()->setAccessibleName(QStringLiteral("Inference log"));
  log_ = new QPlainTextEdit(log_section_);
  log_->setObjectName("InferenceLog");
  log_->setAccessibleName(QStringLiteral("Inference log"));
  log_->setReadOnly(true);
  log_->setMaximumBlockCount(INFERENCE_LOG_LINE_LIMIT);
  log_->setPlaceholderText(QStringLiteral("Inference status will appear here\u2026"));
  log_->setMinimumHeight(220);
  log_section_->add_widget(log_);
  layout->addWidget(log_section_);
  layout->addStretch(1);

  connect(this, &InferenceTab::inference_status_changed, this, &ui::WorkspaceTab::activity_status_changed);
  update_start_button();

  QTimer::singleShot(0, this, [this] {
    refresh_checkpoints();
    refresh_windows();
  });
}

InferenceTab::~InferenceTab() {
  if (!inference_thread) return;
  // The workspace is never closed while the agent plays, but if it happens the GUI must not wait
  // for a frame: ask the worker to stop and let the thread end on its own, deleting the worker
  // and itself when it has finished. The loop lets go of every key on its way out.
  worker_->stop();
  ui::let_thread_finish_alone(inference_thread, worker_);
}

QWidget* InferenceTab::build_setup_card(QWidget* parent) {
  auto* card = new ui::Card(18, 12, parent);
  QVBoxLayout* layout = card->content_layout();

  auto* model_row = new QWidget(card);
  auto* model_layout = new QHBoxLayout(model_row);
  model_layout->setContentsMargins(0, 0, 0, 0);
  model_layout->setSpacing(10);
  model_combo_ = new QComboBox(model_row);
  ui::ignore_wheel_unless_focused(model_combo_);
  model_combo_->setAccessibleName(QStringLiteral("Trained model"));
  model_combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  model_combo_->setMinimumContentsLength(24);
  model_layout->addWidget(model_combo_, 1);
  refresh_models_button_ = ui::make_button(QStringLiteral("Refresh"), "SecondaryButton", model_row);
  refresh_models_button_->setAccessibleName(QStringLiteral("Refresh trained models"));
  rename_button_ = ui::make_button(QStringLiteral("Rename"), "SecondaryButton", model_row);
  delete_button_ = ui::make_button(QStringLiteral("Delete"), "DangerButton", model_row);
  for (QPushButton* button : {refresh_models_button_, rename_button_, delete_button_}) {
    model_layout->addWidget(button);
    // An imported model is kept as it came: nothing to rename, delete or re-scan by hand.
    button->setVisible(!imported_);
  }
  layout->addWidget(ui::form_row(QStringLiteral("Trained model"), model_row, card));

  auto* window_row = new QWidget(card);
  auto* window_layout = new QHBoxLayout(window_row);
  window_layout->setContentsMargins(0, 0, 0, 0);
  window_layout->setSpacing(10);
  window_combo_ = new QComboBox(window_row);
  ui::ignore_wheel_unless_focused(window_combo_);
  window_combo_->setAccessibleName(QStringLiteral("Window"));
  window_combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  window_combo_->setMinimumContentsLength(24);
  window_layout->addWidget(window_combo_, 1);
  refresh_windows_button_ = ui::make_button(QStringLiteral("Refresh"), "SecondaryButton", window_row);
  refresh_windows_button_->setAccessibleName(QStringLiteral("Refresh windows"));
  window_layout->addWidget(refresh_windows_button_);
  layout->addWidget(ui::form_row(QStringLiteral("Window"), window_row, card));

  device_combo_ = new QComboBox(card);
  ui::ignore_wheel_unless_focused(device_combo_);
  device_combo_->setAccessibleName(QStringLiteral("Device"));
  for (const std::string& device : services::device_choices()) device_combo_->addItem(QString::fromStdString(device));
  const int preferred = device_combo_->findText(QString::fromStdString(services::available_device("mps")));
  device_combo_->setCurrentIndex(std::max(preferred, 0));
  layout->addWidget(ui::form_row(QStringLiteral("Device"), device_combo_, card));

  // The model saw its recordings at their frame rate; playing faster shrinks the time its
  // window of frames covers.
  pace_combo_ = new QComboBox(card);
  ui::ignore_wheel_unless_focused(pace_combo_);
  pace_combo_->setAccessibleName(QStringLiteral("Pace"));
  pace_combo_->addItem(QStringLiteral("Training frame rate"), QStringLiteral("training"));
  pace_combo_->addItem(QStringLiteral("As fast as possible"), QStringLiteral("fast"));
  pace_combo_->setToolTip(QStringLiteral(
      "Training frame rate: frames are taken as often as the model's recordings were. As fast as possible: "
      "no waiting between frames."));
  layout->addWidget(ui::form_row(QStringLiteral("Pace"), pace_combo_, card));

  auto* key_row = new QWidget(card);
  auto* key_layout = new QHBoxLayout(key_row);
  key_layout->setContentsMargins(0, 0, 0, 0);
  key_layout->setSpacing(10);
  pause_key_badge_ =
      new QLabel(pause_key_ ? QString::fromStdString(keys::key_label(*pause_key_)) : QStringLiteral("p"), key_row);
  pause_key_badge_->setObjectName("KeyBadge");
  pause_key_badge_->setAccessibleDescription(QStringLiteral("Pause / resume key"));
  key_layout->addWidget(pause_key_badge_);
  change_pause_key_button_ = ui::make_button(QStringLiteral("Change"), "SecondaryButton", key_row);
  change_pause_key_button_->setAccessibleName(QStringLiteral("Change pause key"));
  key_layout->addWidget(change_pause_key_button_);
  key_layout->addStretch(1);
  layout->addWidget(ui::form_row(QStringLiteral("Pause / resume key"), key_row, card));

  connect(model_combo_, qOverload<int>(&QComboBox::currentIndexChanged), this, &InferenceTab::checkpoint_changed);
  connect(window_combo_, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { update_start_button(); });
  connect(refresh_models_button_, &QPushButton::clicked, this, &InferenceTab::refresh_checkpoints);
  connect(rename_button_, &QPushButton::clicked, this, &InferenceTab::rename_selected_model);
  connect(delete_button_, &QPushButton::clicked, this, &InferenceTab::delete_selected_model);
  connect(refresh_windows_button_, &QPushButton::clicked, this, &InferenceTab::refresh_windows);
  connect(change_pause_key_button_, &QPushButton::clicked, this, &InferenceTab::choose_pause_key);
  return card;
}

QWidget* InferenceTab::build_capabilities_card(QWidget* parent) {
  auto* card = new ui::Card(18, 10, parent);
  capabilities_layout_ = card->content_layout();
  capabilities_hint_ = new QLabel(QString::fromLatin1(NO_MODEL_CAPABILITIES), card);
  capabilities_hint_->setObjectName("CapabilitiesHint");
  capabilities_hint_->setWordWrap(true);
  capabilities_layout_->addWidget(capabilities_hint_);
  return card;
}

QWidget* InferenceTab::build_control_card(QWidget* parent) {
  const ui::ControlCard parts =
      ui::make_control_card(QString::fromLatin1(IDLE_STATUS), "InferenceStatus", QStringLiteral("Inference status"),
                            QStringLiteral("Inference activity"), QStringLiteral("Stop Inference"),
                            QStringLiteral("Start Inference"), parent);
  status_ = parts.status;
  progress_ = parts.progress;
  stop_button_ = parts.stop;
  start_button_ = parts.start;
  connect(start_button_, &QPushButton::clicked, this, &InferenceTab::start_inference);
  connect(stop_button_, &QPushButton::clicked, this, &InferenceTab::stop_inference);
  return parts.card;
}

QWidget* InferenceTab::build_actions_section(QWidget* parent) {
  auto* section = new QWidget(parent);
  auto* layout = new QVBoxLayout(section);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);

  auto* header = new QHBoxLayout;
  header->addWidget(new ui::SectionTitle(QStringLiteral("Runtime action bindings"), section));
  header->addStretch(1);
  reset_bindings_button_ = ui::make_button(QStringLiteral("Reset From Model"), "SecondaryButton", section);
  header->addWidget(reset_bindings_button_);
  layout->addLayout(header);

  table_ = new QTableWidget(0, 5, section);
  table_->setObjectName("InferenceActionTable");
  table_->setAccessibleName(QStringLiteral("Runtime action bindings"));
  table_->setHorizontalHeaderLabels({QStringLiteral("Section"), QStringLiteral("Action"), QStringLiteral("Type"),
                                     QStringLiteral("Binding"), QStringLiteral("Threshold")});
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->verticalHeader()->setVisible(false);
  table_->verticalHeader()->setDefaultSectionSize(44);
  table_->setMinimumHeight(220);
  QHeaderView* columns = table_->horizontalHeader();
  for (int column = 0; column < 4; ++column) columns->setSectionResizeMode(column, QHeaderView::Stretch);
  columns->setSectionResizeMode(THRESHOLD_COLUMN, QHeaderView::Fixed);
  table_->setColumnWidth(THRESHOLD_COLUMN, 96);
  layout->addWidget(table_);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  change_binding_button_ = ui::make_button(QStringLiteral("Change Binding\u2026"), "SecondaryButton", section);
  change_binding_button_->setToolTip(
      QStringLiteral("Remap the selected action to a keyboard key, mouse button, or gamepad button. Saved "
                     "automatically. Mouse movement and stick actions cannot be remapped."));
  save_thresholds_button_ = ui::make_button(QStringLiteral("Save Thresholds"), "SecondaryButton", section);
  reset_thresholds_button_ = ui::make_button(QStringLiteral("Reset Thresholds"), "SecondaryButton", section);
  buttons->addWidget(change_binding_button_);
  buttons->addWidget(save_thresholds_button_);
  buttons->addWidget(reset_thresholds_button_);
  buttons->addStretch(1);
  layout->addLayout(buttons);

  connect(reset_bindings_button_, &QPushButton::clicked, this, &InferenceTab::reset_inference_keybinds);
  connect(change_binding_button_, &QPushButton::clicked, this, &InferenceTab::change_selected_binding);
  connect(save_thresholds_button_, &QPushButton::clicked, this, &InferenceTab::save_inference_thresholds);
  connect(reset_thresholds_button_, &QPushButton::clicked, this, &InferenceTab::reset_inference_thresholds);
  return section;
}

QDoubleSpinBox* InferenceTab::threshold_box(int row) const {
  QWidget* cell = table_->cellWidget(row, THRESHOLD_COLUMN);
  return cell ? cell->findChild<QDoubleSpinBox*>() : nullptr;
}

std::optional<projects::SavedModelInfo> InferenceTab::selected_model() const {
  const int index = model_combo_->currentIndex();
  if (index < 0 || index >= static_cast<int>(models_.size())) return std::nullopt;
  return models_[static_cast<std::size_t>(index)];
}

fs::path InferenceTab::metadata_path() const {
  const auto model = selected_model();
  return model ? model->path / projects::TRAINED_MODEL_JSON : fs::path();
}

// ---- saved models ----

void InferenceTab::refresh_checkpoints() {
  const QString previous = model_combo_->currentData().toString();
  try {
    models_ = projects::scan_saved_models(project_);
  } catch (const std::exception& error) {
    models_.clear();
    on_status(QStringLiteral("Could not list trained models: %1").arg(QString::fromUtf8(error.what())));
  }
  {
    const QSignalBlocker block(model_combo_);
    model_combo_->clear();
    for (const projects::SavedModelInfo& model : models_) {
      model_combo_->addItem(saved_model_combo_text(model), qpath(model.model_path));
      model_combo_->setItemData(model_combo_->count() - 1, qpath(model.path), Qt::ToolTipRole);
    }
    const int keep = previous.isEmpty() ? -1 : model_combo_->findData(previous);
    model_combo_->setCurrentIndex(models_.empty() ? -1 : std::max(keep, 0));
  }
  if (models_.empty()) {
    clear_runtime_config();
    on_status(QStringLiteral("No saved trained models found in this project."));
    return;
  }
  checkpoint_changed();
}

void InferenceTab::clear_runtime_config() {
  config_ = domain::CheckpointRuntimeConfig{};
  has_config_ = false;
  populate_table();
  rebuild_capabilities();
  update_start_button();
}

void InferenceTab::checkpoint_changed() {
  const auto model = selected_model();
  if (!model) {
    clear_runtime_config();
    return;
  }
  try {
    const SavedModelOverrides overrides = read_saved_model_overrides(model->path / projects::TRAINED_MODEL_JSON);
    config_ = load_checkpoint_runtime_config(project_, model->model_path, overrides.threshold_overrides,
                                             overrides.binding_overrides);
    has_config_ = true;
    populate_table();
    rebuild_capabilities();
    update_start_button();
    on_status(QStringLiteral("Loaded runtime action copy from %1.")
                  .arg(QString::fromStdString(formatting::relative_to_project(project_, model->model_path))));
  } catch (const std::exception& error) {
    clear_runtime_config();
    on_status(QStringLiteral("Could not load trained model action config: %1").arg(QString::fromUtf8(error.what())));
  }
}

void InferenceTab::rename_selected_model() {
  if (imported_) return;
  const auto model = selected_model();
  if (!model) {
    ui::show_information(this, QStringLiteral("No Trained Model Selected"), QStringLiteral("Select a trained model first."));
    return;
  }
  bool accepted = false;
  const QString current = QString::fromStdString(model->name);
  const QString answer = QInputDialog::getText(this, QStringLiteral("Rename Trained Model"), QStringLiteral("New name:"),
                                               QLineEdit::Normal, current, &accepted);
  if (!accepted) return;
  const QString name = answer.trimmed();
  if (name.isEmpty()) {
    ui::show_warning(this, QStringLiteral("Invalid Name"), QStringLiteral("Trained model name cannot be empty."));
    return;
  }
  if (name == current) return;
  try {
    projects::rename_saved_model(project_, *model, name.toStdString());
  } catch (const std::exception& error) {
    ui::show_critical(this, QStringLiteral("Rename Failed"), QString::fromUtf8(error.what()));
    return;
  }
  on_status(QStringLiteral("Renamed trained model to '%1'.").arg(name));
  refresh_checkpoints();
}

void InferenceTab::delete_selected_model() {
  if (imported_) return;
  const auto model = selected_model();
  if (!model) {
    ui::show_information(this, QStringLiteral("No Trained Model Selected"), QStringLiteral("Select a trained model first."));
    return;
  }
  const QString name = QString::fromStdString(model->name);
  if (!ui::ask_yes_no(this, QStringLiteral("Delete Trained Model"), QStringLiteral("Delete trained model '%1'?").arg(name))) {
    return;
  }
  try {
    projects::delete_saved_model(project_, *model);
  } catch (const std::exception& error) {
    ui::show_critical(this, QStringLiteral("Delete Failed"), QString::fromUtf8(error.what()));
    return;
  }
  on_status(QStringLiteral("Deleted trained model '%1'.").arg(name));
  refresh_checkpoints();
}

// ---- windows and pause key ----

void InferenceTab::refresh_windows() {
  const QString previous = window_combo_->currentData().toString();
  try {
    windows_ = services_.list_windows();
    on_status(QStringLiteral("Found %1 visible windows.").arg(windows_.size()));
  } catch (...) {
    windows_.clear();
    on_status(QString::fromStdString(errors::window_discovery_error_message(std::current_exception())));
  }
  {
    const QSignalBlocker block(window_combo_);
    window_combo_->clear();
    for (const recorder::WindowInfo& window : windows_) {
      window_combo_->addItem(QString::fromStdString(window.label()), QString::fromStdString(window.id));
      window_combo_->setItemData(window_combo_->count() - 1, QString::fromStdString(window.describe()),
                                 Qt::ToolTipRole);
    }
    const int keep = previous.isEmpty() ? -1 : window_combo_->findData(previous);
    if (keep >= 0) window_combo_->setCurrentIndex(keep);
  }
  update_start_button();
}

void InferenceTab::choose_pause_key() {
  const std::optional<input::KeyCode> key = keybinds::KeyCaptureDialog::capture(this);
  if (!key) return;
  pause_key_ = *key;
  pause_key_badge_->setText(QString::fromStdString(keys::key_label(*key)));
}

// ---- action table, bindings and thresholds ----

void InferenceTab::populate_table(std::optional<int> select_row) {
  table_->setRowCount(0);
  const recorder::KeybindList& keybinds = config_.inference_keybinds;
  for (const recorder::KeybindSection& section : keybinds) {
    for (std::size_t index = 0; index < section.keys.size(); ++index) {
      const recorder::KeyBinding& key = section.keys[index];
      const int row = table_->rowCount();
      table_->insertRow(row);
      auto* section_item = new QTableWidgetItem(QString::fromStdString(section.section_name));
      section_item->setData(SECTION_ROLE, QString::fromStdString(section.section_name));
      section_item->setData(KEY_INDEX_ROLE, static_cast<int>(index));
      table_->setItem(row, 0, section_item);
      table_->setItem(row, 1,
                      new QTableWidgetItem(QString::fromStdString(keys::keybind_key_name(key, static_cast<int>(index)))));
      table_->setItem(row, 2, new QTableWidgetItem(key_type_text(key)));
      table_->setItem(row, 3, new QTableWidgetItem(QString::fromStdString(keys::keybind_key_label(key))));
      if (is_analog(key)) {
        auto* na = new QTableWidgetItem(QStringLiteral("N/A"));
        na->setTextAlignment(Qt::AlignCenter);
        table_->setItem(row, THRESHOLD_COLUMN, na);
        continue;
      }
      auto* box = new QDoubleSpinBox(table_);
      box->setObjectName("ThresholdSpinBox");
      box->setAccessibleName(QStringLiteral("Threshold of %1 / %2")
                                 .arg(QString::fromStdString(section.section_name),
                                      QString::fromStdString(keys::keybind_key_name(key, static_cast<int>(index)))));
      box->setRange(MIN_SPIN_THRESHOLD, MAX_SPIN_THRESHOLD);
      box->setDecimals(3);
      box->setSingleStep(0.01);
      box->setFixedSize(72, 30);
      ui::ignore_wheel_unless_focused(box);
      box->setValue(spin_threshold(config_.inference_thresholds, section.section_name, index));
      box->setToolTip(threshold_tooltip(config_.threshold_stats, section.section_name, index));
      const std::string name = section.section_name;
      const std::size_t count = section.keys.size();
      connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this, name, index, count](double value) {
        set_threshold(config_.inference_thresholds, name, index, count, value);
      });
      // Centred in its cell: a bare cell widget would stretch over the whole column.
      auto* holder = new QWidget(table_);
      auto* holder_layout = new QHBoxLayout(holder);
      holder_layout->setContentsMargins(0, 0, 0, 0);
      holder_layout->addWidget(box, 0, Qt::AlignCenter);
      table_->setCellWidget(row, THRESHOLD_COLUMN, holder);
    }
  }
  if (select_row && *select_row < table_->rowCount()) table_->selectRow(*select_row);
}

void InferenceTab::rebuild_capabilities() {
  for (auto& [name, box] : capability_boxes_) delete box;
  capability_boxes_.clear();
  if (!has_config_ || config_.training_keybinds.empty()) {
    capabilities_hint_->setVisible(true);
    return;
  }
  capabilities_hint_->setVisible(false);
  const std::map<std::string, bool> flags = project_enabled_flags();
  for (const recorder::KeybindSection& section : config_.training_keybinds) {
    auto* box = new QCheckBox(QString::fromStdString(section.section_name), capabilities_hint_->parentWidget());
    box->setAccessibleName(QString::fromStdString(section.section_name));
    const auto flag = flags.find(section.section_name);
    box->setChecked(flag == flags.end() || flag->second);
    box->setEnabled(!running_);
    capabilities_layout_->addWidget(box);
    capability_boxes_.emplace_back(section.section_name, box);
  }
}

std::map<std::string, bool> InferenceTab::project_enabled_flags() const {
  if (keybinds_tab_) {
    try {
      return section_enabled_flags(keybinds_tab_->current_keybinds());
    } catch (const std::exception&) {
    }
  }
  try {
    return section_enabled_flags(recorder::load_keybinds_json(project_.keybinds_path(), true));
  } catch (const std::exception&) {
    return {};
  }
}

void InferenceTab::change_selected_binding() {
  const QList<QTableWidgetItem*> selected = table_->selectedItems();
  if (selected.isEmpty()) return;
  const int row = selected.front()->row();
  QTableWidgetItem* section_item = table_->item(row, 0);
  const std::string section_name = section_item->data(SECTION_ROLE).toString().toStdString();
  const std::size_t index = static_cast<std::size_t>(section_item->data(KEY_INDEX_ROLE).toInt());
  recorder::KeyBinding* key = nullptr;
  for (recorder::KeybindSection& section : config_.inference_keybinds) {
    if (section.section_name == section_name && index < section.keys.size()) {
      key = &section.keys[index];
      break;
    }
  }
  if (!key) return;
  if (is_analog(*key)) {
    ui::show_information(this, QStringLiteral("Binding Locked"),
                         QStringLiteral("Mouse movement and stick actions drive the model differently and cannot be "
                                        "remapped."));
    return;
  }
  const QStringList types{QStringLiteral("Keyboard key"), QStringLiteral("Mouse button"), QStringLiteral("Gamepad button")};
  const int current_type = key->type == recorder::KeyType::mouse ? 1 : key->type == recorder::KeyType::gamepad_button ? 2 : 0;
  bool accepted = false;
  const QString choice = QInputDialog::getItem(this, QStringLiteral("Change Binding"), QStringLiteral("Action type:"),
                                               types, current_type, false, &accepted);
  if (!accepted || !types.contains(choice)) return;

  recorder::KeyBinding updated = *key;
  if (choice == types[0]) {
    const std::optional<input::KeyCode> code = keybinds::KeyCaptureDialog::capture(this);
    if (!code) return;
    updated.type = recorder::KeyType::keyboard;
    updated.code = *code;
    updated.button = recorder::KeyBinding{}.button;
    updated.gamepad_button.reset();
  } else if (choice == types[1]) {
    const QStringList buttons{QStringLiteral("left"), QStringLiteral("right"), QStringLiteral("middle")};
    const int preselected =
        key->type == recorder::KeyType::mouse ? std::max<int>(0, buttons.indexOf(QString::fromStdString(key->button))) : 0;
    bool picked = false;
    const QString button = QInputDialog::getItem(this, QStringLiteral("Change Binding"), QStringLiteral("Mouse button:"),
                                                 buttons, preselected, false, &picked);
    if (!picked || !buttons.contains(button)) return;
    updated.type = recorder::KeyType::mouse;
    updated.button = button.toStdString();
    updated.code.reset();
    updated.gamepad_button.reset();
  } else {
    const std::optional<int> button = services_.capture_gamepad_button(this);
    if (!button) return;
    updated.type = recorder::KeyType::gamepad_button;
    updated.gamepad_button = *button;
    updated.code.reset();
    updated.button = recorder::KeyBinding{}.button;
  }
  *key = updated;
  populate_table(row);
  save_binding_overrides();
  on_status(QStringLiteral("Re-bound runtime action to %1.").arg(choice.toLower()));
}

void InferenceTab::save_binding_overrides() {
  const auto model = selected_model();
  if (!model || config_.training_keybinds.empty() || config_.inference_keybinds.empty()) return;
  try {
    write_binding_overrides(model->path / projects::TRAINED_MODEL_JSON,
                            serialize_binding_overrides(config_.training_keybinds, config_.inference_keybinds));
  } catch (const std::exception& error) {
    on_status(QStringLiteral("Could not save runtime bindings: %1").arg(QString::fromUtf8(error.what())));
  }
}

void InferenceTab::reset_inference_keybinds() {
  if (config_.training_keybinds.empty()) return;
  config_.inference_keybinds = recorder::clone_keybinds(config_.training_keybinds, true);
  populate_table();
  save_binding_overrides();
  on_status(QStringLiteral("Reset runtime bindings from the selected trained model config."));
}

void InferenceTab::reset_inference_thresholds() {
  if (config_.training_keybinds.empty()) return;
  config_.inference_thresholds = clone_thresholds(config_.checkpoint_thresholds);
  populate_table();
  on_status(QStringLiteral("Reset action thresholds from the selected trained model checkpoint."));
}

void InferenceTab::save_inference_thresholds() {
  const auto model = selected_model();
  if (!model) {
    ui::show_warning(this, QStringLiteral("No Trained Model Selected"), QStringLiteral("Select a trained model first."));
    return;
  }
  try {
    write_threshold_overrides(model->path / projects::TRAINED_MODEL_JSON,
                              serialize_inference_thresholds(config_.inference_keybinds, config_.inference_thresholds));
  } catch (const std::exception& error) {
    ui::show_critical(this, QStringLiteral("Save Thresholds Failed"), QString::fromUtf8(error.what()));
    return;
  }
  on_status(QStringLiteral("Saved threshold overrides for '%1'.").arg(QString::fromStdString(model->name)));
}

// ---- running ----

void InferenceTab::update_start_button() {
  start_button_->setEnabled(!inference_thread && selected_model().has_value() && window_combo_->currentIndex() >= 0 &&
                            !config_.inference_keybinds.empty());
}

void InferenceTab::set_running(bool running) {
  running_ = running;
  const bool idle = !running;
  for (QWidget* control : std::initializer_list<QWidget*>{
           model_combo_, refresh_models_button_, rename_button_, delete_button_, window_combo_, refresh_windows_button_,
           device_combo_, pace_combo_, change_pause_key_button_, table_, change_binding_button_, reset_bindings_button_,
           reset_thresholds_button_, save_thresholds_button_}) {
    control->setEnabled(idle);
  }
  for (auto& [name, box] : capability_boxes_) box->setEnabled(idle);
  stop_button_->setEnabled(running);
  if (running) {
    progress_->setRange(0, 0);  // busy
  } else {
    progress_->setRange(0, 1);
    progress_->setValue(0);
  }
  update_start_button();
}

void InferenceTab::start_inference() {
  if (inference_thread) return;
  try {
    const auto model = selected_model();
    if (!model) {
      ui::show_warning(this, QStringLiteral("No Trained Model Selected"), QStringLiteral("Select a trained model first."));
      return;
    }
    if (!fs::exists(model->model_path)) {
      ui::show_warning(this, QStringLiteral("Trained Model Missing"),
                       QStringLiteral("Selected trained model file not found:\n%1").arg(qpath(model->model_path)));
      return;
    }
    const int window_index = window_combo_->currentIndex();
    const QString window_id = window_combo_->currentData().toString();
    if (window_index < 0 || window_id.isEmpty()) {
      ui::show_warning(this, QStringLiteral("No Window Selected"), QStringLiteral("Select a visible window first."));
      return;
    }
    if (config_.training_keybinds.empty() || config_.inference_keybinds.empty()) {
      ui::show_warning(this, QStringLiteral("No Action Config"), QStringLiteral("Load a trained model action config first."));
      return;
    }
    try {
      models::v1::validate_inference_keybinds(config_.training_keybinds, config_.inference_keybinds);
    } catch (const std::exception& error) {
      ui::show_critical(this, QStringLiteral("Invalid Inference Bindings"), QString::fromUtf8(error.what()));
      return;
    }
    log_->clear();

    InferenceJob job;
    job.checkpoint_path = model->model_path;
    job.model_version = project_.model_version();
    job.config_base_dir = project_.root;
    job.window_id = window_id.toStdString();
    job.window_label = window_combo_->currentText().toStdString();
    job.training_keybinds = recorder::clone_keybinds(config_.training_keybinds, true);
    job.inference_keybinds = recorder::clone_keybinds(config_.inference_keybinds, true);
    job.thresholds = clone_thresholds(config_.inference_thresholds);
    job.pause_key = pause_key_;
    job.device_name = device_combo_->currentText().toStdString();
    job.countdown_s = services_.countdown_s;
    job.pace = runtime::parse_pace_mode(pace_combo_->currentData().toString().toStdString());
    if (capability_boxes_.empty()) {
      job.capabilities = project_enabled_flags();
    } else {
      for (const auto& [name, box] : capability_boxes_) job.capabilities[name] = box->isChecked();
    }

    auto* thread = new QThread(this);
    auto* worker = new InferenceWorker(std::move(job), services_.worker_hooks);
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &InferenceWorker::run);
    connect(worker, &InferenceWorker::status, this, &InferenceTab::on_status);
    connect(worker, &InferenceWorker::frame, this, &InferenceTab::on_frame);
    connect(worker, &InferenceWorker::paused_changed, this, &InferenceTab::on_paused_changed);
    connect(worker, &InferenceWorker::finished, this, &InferenceTab::on_finished);
    connect(worker, &InferenceWorker::error, this, &InferenceTab::on_error);
    connect(worker, &InferenceWorker::finished, thread, &QThread::quit);
    connect(worker, &InferenceWorker::error, thread, &QThread::quit);
    connect(thread, &QThread::finished, this, &InferenceTab::on_thread_finished);
    worker_ = worker;
    inference_thread = thread;
    set_running(true);
    thread->start();
    on_status(QStringLiteral("Inference is starting."));
  } catch (...) {
    report_start_failure(std::current_exception());
  }
}

void InferenceTab::report_start_failure(std::exception_ptr error) {
  const QString diagnostic = QString::fromStdString(recording::error_diagnostic_text(error));
  std::cerr << "[inference] failed to start (UI thread):\n" << diagnostic.toStdString() << std::endl;
  append_log(QStringLiteral("Inference failed to start."));
  for (const QString& line : text_lines(diagnostic)) append_log(line);
  if (const auto gpu = errors::classify_gpu_error(diagnostic.toStdString())) {
    ui::GpuErrorDialog dialog(QString::fromStdString(gpu->title), QString::fromStdString(gpu->summary), diagnostic, this);
    dialog.exec();
    return;
  }
  const QStringList lines = diagnostic.split('\n');
  ui::show_critical(this, QStringLiteral("Inference Failed To Start"),
                    (lines.isEmpty() ? QString() : lines.back()) + QStringLiteral("\n\n") + TRACEBACK_HINT);
}

void InferenceTab::stop_inference() {
  if (!worker_) return;
  on_status(QStringLiteral("Stopping inference after the current frame."));
  worker_->stop();
}

void InferenceTab::append_log(const QString& line) {
  log_->appendPlainText(line);
  log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
}

void InferenceTab::on_status(const QString& text) {
  status_->setText(text);
  append_log(text);
  emit inference_status_changed(inference_thread ? text : QString());
}

void InferenceTab::on_frame(qlonglong frames, double seconds, qlonglong actions) {
  const QString text = running_status_text(frames, seconds, actions);
  status_->setText(text);
  emit inference_status_changed(text);
}

void InferenceTab::on_paused_changed(bool paused) {
  if (paused) {
    progress_->setRange(0, 1);
    progress_->setValue(0);
  } else {
    progress_->setRange(0, 0);
  }
}

void InferenceTab::on_finished(const QString& text) { on_status(text); }

void InferenceTab::on_error(const QString& text) {
  append_log(QStringLiteral("Inference failed."));
  for (const QString& line : text_lines(text)) append_log(line);
  if (const auto gpu = errors::classify_gpu_error(text.toStdString())) {
    ui::GpuErrorDialog dialog(QString::fromStdString(gpu->title), QString::fromStdString(gpu->summary), text, this);
    dialog.exec();
    return;
  }
  QString last = last_non_blank_line(text);
  if (last.isEmpty()) last = QStringLiteral("Inference crashed.");
  ui::show_critical(this, QStringLiteral("Inference Failed"), last + QStringLiteral("\n\n") + TRACEBACK_HINT);
}

void InferenceTab::on_thread_finished() {
  if (inference_thread) {
    // Its finished signal is the thread's last act: the wait only joins it, and the worker can
    // go with nothing left to run in its thread (a deferred delete would never run there).
    inference_thread->wait();
    delete worker_;
    inference_thread->deleteLater();
  }
  worker_ = nullptr;
  inference_thread = nullptr;
  set_running(false);
  emit inference_status_changed(QString());
}

}  // namespace ldv::inference
