#pragma once
// What a project workspace needs of the screens it hosts. The keybinds, recording, training and
// inference screens derive from WorkspaceTab; the workspace wires them through this surface only.
#include <QString>
#include <QWidget>
#include <functional>

#include "project_system/projects.h"

namespace ldv::ui {

class WorkspaceTab : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;

  // True while the screen's worker thread runs (recording, training or live play).
  virtual bool has_running_thread() const { return false; }
  // Re-read recorded datasets / saved checkpoints after a sibling screen changed them.
  virtual void refresh_captures() {}
  virtual void refresh_checkpoints() {}

 signals:
  // The screen's one-line activity text; an empty text means the screen went idle.
  void activity_status_changed(const QString& message);
  void captures_changed();
  void checkpoints_changed();
};

// The four screens of one project. An inference-only project gets the inference screen alone.
// A screen left null is shown as a placeholder page.
struct WorkspaceTabs {
  WorkspaceTab* keybinds = nullptr;
  WorkspaceTab* recording = nullptr;
  WorkspaceTab* training = nullptr;
  WorkspaceTab* inference = nullptr;
};

using WorkspaceTabFactory = std::function<WorkspaceTabs(const projects::Project& project)>;

// The screens of this build.
WorkspaceTabs create_default_workspace_tabs(const projects::Project& project);

}  // namespace ldv::ui
