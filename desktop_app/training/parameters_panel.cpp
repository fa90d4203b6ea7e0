#include "desktop_app/training/parameters_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "desktop_app/services/devices.h"
#include "desktop_app/services/training_config.h"
#include "desktop_app/ui/kit/widgets.h"
#include "models/v1/tiers/tiers.h"

namespace ldv::training {

namespace {

QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QWidget* make_field_control(const ParameterField& field, QWidget* parent) {
  switch (field.kind) {
    case FieldKind::integer: {
      auto* box = new QSpinBox(parent);
      box->setRange(static_cast<int>(field.minimum), static_cast<int>(field.maximum));
      box->setSingleStep(static_cast<int>(field.step));
      ui::ignore_wheel_unless_focused(box);
      return box;
    }
    case FieldKind::real: {
      auto* box = new QDoubleSpinBox(parent);
      box->setDecimals(field.decimals);  // before the range: the range is rounded to it
      box->setRange(field.minimum, field.maximum);
      box->setSingleStep(field.step);
      ui::ignore_wheel_unless_focused(box);
      return box;
    }
    case FieldKind::boolean:
      return new QCheckBox(parent);
    case FieldKind::choice: {
      auto* combo = new QComboBox(parent);
      ui::ignore_wheel_unless_focused(combo);
      return combo;
    }
  }
  return nullptr;
}

void select_combo_entry(QComboBox* combo, const QString& value) {
  int index = combo->findData(value);
  if (index < 0) index = combo->findText(value);
  combo->setCurrentIndex(index < 0 && combo->count() > 0 ? 0 : index);
}

}  // namespace

TrainingParametersPanel::TrainingParametersPanel(projects::Project project, QWidget* parent)
    : QWidget(parent), project_(std::move(project)) {
  // A broken tier catalogue or config.json still opens the form, with the fallbacks.
  try {
    for (const models::v1::TierSummary& tier :
         models::v1::list_model_tiers(models::get_model_version(project_.model_version()))) {
      tiers_.emplace_back(tier.id, QString::fromStdString(tier.label));
      choices_.tier_ids.push_back(tier.id);
    }
  } catch (const std::exception&) {
    tiers_.clear();
    choices_.tier_ids.clear();
  }
  choices_.devices = services::device_choices();
  choices_.available_device = [](const std::string& preferred) { return services::available_device(preferred); };
  choices_.tier_defaults = [this](const std::string& tier_id) { return tier_defaults(tier_id); };

  Json resolved = Json::object();
  try {
    resolved = services::load_default_training_config(&project_);
  } catch (const std::exception&) {
  }
  const TrainingOptions initial =
      initial_parameter_values(resolved, explicit_training_keys(project_), choices_);

  autosave_timer_ = new QTimer(this);
  autosave_timer_->setSingleShot(true);
  autosave_timer_->setInterval(AUTOSAVE_DELAY_MS);
  connect(autosave_timer_, &QTimer::timeout, this, &TrainingParametersPanel::autosave_now);

  build_form();
  show_values(initial);
  update_dependent_fields();
  // Connected last: showing the stored values is not a change to save.
  connect_fields();
}

TrainingParametersPanel::~TrainingParametersPanel() {
  // The fields still exist here (children go after this body): an edit made just before the
  // screen closed is not lost.
  flush_autosave();
}

void TrainingParametersPanel::build_form() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);

  // One grid for every group, so that all labels share one column and all fields line up.
  auto* holder = new QWidget(this);
  auto* grid = new QGridLayout(holder);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(14);
  grid->setVerticalSpacing(6);
  grid->setColumnStretch(2, 1);
  layout->addWidget(holder);
  std::string_view group;
  int row = 0;
  for (const ParameterField& field : parameter_fields()) {
    if (row == 0 || field.group != group) {
      group = field.group;
      auto* title = new ui::SectionTitle(qtext(group), holder);
      if (row > 0) grid->setRowMinimumHeight(row++, 8);
      grid->addWidget(title, row++, 0, 1, 3);
    }
    const QString label_text = qtext(field.label);
    QWidget* control = make_field_control(field, holder);
    control->setAccessibleName(label_text);
    control->setFixedWidth(FIELD_WIDTH);
    auto* label = new QLabel(label_text, holder);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setBuddy(control);
    if (!field.tooltip.empty()) {
      control->setToolTip(qtext(field.tooltip));
      label->setToolTip(qtext(field.tooltip));
    }
    grid->addWidget(label, row, 0, Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(control, row, 1, Qt::AlignLeft | Qt::AlignVCenter);
    if (field.key == "gradient_accumulation_steps") accumulation_label_ = label;
    fields_.emplace(std::string(field.key), control);
    ++row;
  }
  layout->addStretch(1);

  auto* tier = static_cast<QComboBox*>(field_widget("model_tier"));
  for (const auto& [id, label] : tiers_) tier->addItem(label, QString::fromStdString(id));
  // Tier labels say what each tier is for; a cut label would hide exactly that.
  tier->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  tier->setFixedWidth(std::max(FIELD_WIDTH, tier->sizeHint().width()));
  for (const char* key : {"feature_device", "device"}) {
    auto* combo = static_cast<QComboBox*>(field_widget(key));
    for (const std::string& device : choices_.devices) combo->addItem(QString::fromStdString(device));
  }
}

void TrainingParametersPanel::show_values(const TrainingOptions& values) {
  for (const ParameterField& field : parameter_fields()) {
    QWidget* control = field_widget(field.key);
    std::visit(
        [&](auto member) {
          const auto& value = values.*member;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, long long>) {
            static_cast<QSpinBox*>(control)->setValue(static_cast<int>(value));
          } else if constexpr (std::is_same_v<T, double>) {
            static_cast<QDoubleSpinBox*>(control)->setValue(value);
          } else if constexpr (std::is_same_v<T, bool>) {
            static_cast<QCheckBox*>(control)->setChecked(value);
          } else {
            select_combo_entry(static_cast<QComboBox*>(control), QString::fromStdString(value));
          }
        },
        field.member);
  }
}

void TrainingParametersPanel::connect_fields() {
  for (const ParameterField& field : parameter_fields()) {
    QWidget* control = field_widget(field.key);
    if (auto* box = qobject_cast<QSpinBox*>(control)) {
      connect(box, &QSpinBox::valueChanged, this, &TrainingParametersPanel::schedule_autosave);
    } else if (auto* real = qobject_cast<QDoubleSpinBox*>(control)) {
      connect(real, &QDoubleSpinBox::valueChanged, this, &TrainingParametersPanel::schedule_autosave);
    } else if (auto* check = qobject_cast<QCheckBox*>(control)) {
      connect(check, &QCheckBox::toggled, this, &TrainingParametersPanel::schedule_autosave);
    } else if (auto* combo = qobject_cast<QComboBox*>(control)) {
      connect(combo, &QComboBox::currentIndexChanged, this, &TrainingParametersPanel::schedule_autosave);
    }
  }
  connect(static_cast<QCheckBox*>(field_widget("gradient_accumulation_enabled")), &QCheckBox::toggled, this,
          &TrainingParametersPanel::update_dependent_fields);
  connect(static_cast<QCheckBox*>(field_widget("custom_auxiliary_objectives")), &QCheckBox::toggled, this,
          [this](bool custom) {
            update_dependent_fields();
            if (!custom) reset_auxiliary_weights();
          });
  connect(static_cast<QComboBox*>(field_widget("model_tier")), &QComboBox::currentIndexChanged, this, [this] {
    if (!static_cast<QCheckBox*>(field_widget("custom_auxiliary_objectives"))->isChecked()) {
      reset_auxiliary_weights();
    }
  });
}

void TrainingParametersPanel::update_dependent_fields() {
  const bool accumulate = static_cast<QCheckBox*>(field_widget("gradient_accumulation_enabled"))->isChecked();
  QWidget* steps = field_widget("gradient_accumulation_steps");
  steps->setVisible(accumulate);
  accumulation_label_->setVisible(accumulate);
  steps->setEnabled(accumulate);
  const bool custom = static_cast<QCheckBox*>(field_widget("custom_auxiliary_objectives"))->isChecked();
  field_widget("next_feature_loss_weight")->setEnabled(custom);
  field_widget("inverse_dynamics_loss_weight")->setEnabled(custom);
}

void TrainingParametersPanel::reset_auxiliary_weights() {
  const AuxiliaryWeights weights = tier_defaults(selected_model_tier_id().toStdString());
  static_cast<QDoubleSpinBox*>(field_widget("next_feature_loss_weight"))->setValue(weights.next_feature);
  static_cast<QDoubleSpinBox*>(field_widget("inverse_dynamics_loss_weight"))->setValue(weights.inverse_dynamics);
}

AuxiliaryWeights TrainingParametersPanel::tier_defaults(const std::string& tier_id) {
  const auto cached = tier_defaults_cache_.find(tier_id);
  if (cached != tier_defaults_cache_.end()) return cached->second;
  AuxiliaryWeights weights;
  try {
    weights = tier_auxiliary_loss_defaults(tier_id, project_.model_version());
  } catch (const std::exception&) {
    // An unreadable tier has no presets: the heads stay off.
  }
  tier_defaults_cache_.emplace(tier_id, weights);
  return weights;
}

TrainingOptions TrainingParametersPanel::collect_options() const {
  TrainingOptions options;
  for (const ParameterField& field : parameter_fields()) {
    QWidget* control = field_widget(field.key);
    std::visit(
        [&](auto member) {
          auto& value = options.*member;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, long long>) {
            value = static_cast<QSpinBox*>(control)->value();
          } else if constexpr (std::is_same_v<T, double>) {
            value = static_cast<QDoubleSpinBox*>(control)->value();
          } else if constexpr (std::is_same_v<T, bool>) {
            value = static_cast<QCheckBox*>(control)->isChecked();
          } else {
            value = static_cast<QComboBox*>(control)->currentText().toStdString();
          }
        },
        field.member);
  }
  options.model_tier_id = selected_model_tier_id().toStdString();
  return options;
}

QString TrainingParametersPanel::selected_model_tier_id() const {
  const auto* combo = static_cast<const QComboBox*>(field_widget("model_tier"));
  const QVariant data = combo->currentData();
  return data.isValid() ? data.toString() : combo->currentText();
}

QWidget* TrainingParametersPanel::field_widget(std::string_view key) const {
  const auto found = fields_.find(key);
  return found == fields_.end() ? nullptr : found->second;
}

bool TrainingParametersPanel::autosave_pending() const { return autosave_timer_->isActive(); }

void TrainingParametersPanel::schedule_autosave() { autosave_timer_->start(); }

void TrainingParametersPanel::flush_autosave() {
  if (autosave_timer_->isActive()) autosave_now();
}

void TrainingParametersPanel::autosave_now() {
  autosave_timer_->stop();
  // Failures are not reported: the next change tries again, and a run writes the whole file.
  try {
    Json resolved = services::load_default_training_config(&project_);
    const auto path = services::save_training_config(project_, autosave_training_config(std::move(resolved),
                                                                                        collect_options()));
    emit autosaved(QString::fromStdString(path.string()));
  } catch (const std::exception&) {
  }
}

}  // namespace ldv::training
