#pragma once
// The training parameters form: one table of fields in code, initial values from the project's
// configuration, and every change autosaved into config.json 250 ms later.
#include <QString>
#include <QWidget>

#include "desktop_app/training/config_builder.h"
#include "project_system/projects.h"

namespace ldv::training {

class TrainingParametersPanel : public QWidget {
  Q_OBJECT
 public:
  explicit TrainingParametersPanel(projects::Project project, QWidget* parent = nullptr);

  TrainingOptions collect_options() const;
  QString selected_model_tier_id() const;
  // Writes a pending autosave at once (before a run starts, and when the screen goes away).
  void flush_autosave();

 signals:
  void autosaved(const QString& path);
};

}  // namespace ldv::training
