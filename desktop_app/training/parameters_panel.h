#pragma once
// The training parameters form: one table of fields in code, initial values from the project's
// configuration, and every change autosaved into config.json 250 ms later.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QString>
#include <QWidget>

#include "desktop_app/training/config_builder.h"
#include "desktop_app/training/parameters_model.h"
#include "project_system/projects.h"

class QLabel;
class QTimer;

namespace ldv::training {

class TrainingParametersPanel : public QWidget {
  Q_OBJECT
 public:
  static constexpr int AUTOSAVE_DELAY_MS = 250;
  static constexpr int FIELD_WIDTH = 160;

  explicit TrainingParametersPanel(projects::Project project, QWidget* parent = nullptr);
  ~TrainingParametersPanel() override;

  TrainingOptions collect_options() const;
  QString selected_model_tier_id() const;
  // Writes a pending autosave at once (before a run starts, and when the screen goes away).
  void flush_autosave();
  bool autosave_pending() const;
  // The control of a field of the table, by its key; null for an unknown key.
  QWidget* field_widget(std::string_view key) const;

 signals:
  void autosaved(const QString& path);

 private:
  void build_form();
  void show_values(const TrainingOptions& values);
  void connect_fields();
  void update_dependent_fields();
  void reset_auxiliary_weights();
  AuxiliaryWeights tier_defaults(const std::string& tier_id);
  void schedule_autosave();
  void autosave_now();

  projects::Project project_;
  PanelChoices choices_;
  std::vector<std::pair<std::string, QString>> tiers_;  // id, label
  std::map<std::string, QWidget*, std::less<>> fields_;
  std::map<std::string, AuxiliaryWeights> tier_defaults_cache_;
  QLabel* accumulation_label_ = nullptr;  // shown with the accumulation steps
  QTimer* autosave_timer_ = nullptr;
};

}  // namespace ldv::training
