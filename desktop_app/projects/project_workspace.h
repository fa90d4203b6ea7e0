#pragma once
// The page of one open project: a stack of its screens, the wiring between them, and the
// activity report the shell uses for its status row and its busy rule.
#include <QString>
#include <QWidget>

#include "desktop_app/projects/workspace_tab.h"
#include "project_system/projects.h"

class QStackedWidget;

namespace ldv::ui {

class ProjectWorkspace : public QWidget {
  Q_OBJECT
 public:
  // Page indices, shared with the sidebar's workspace navigation.
  static constexpr int KEYBINDS_INDEX = 0;
  static constexpr int RECORDING_INDEX = 1;
  static constexpr int TRAINING_INDEX = 2;
  static constexpr int INFERENCE_INDEX = 3;

  explicit ProjectWorkspace(const projects::Project& project,
                            const WorkspaceTabFactory& factory = create_default_workspace_tabs,
                            QWidget* parent = nullptr);

  // The shell replaces the record after a reload; the screens keep the one they were built with.
  const projects::Project& project() const { return project_; }
  void set_project(const projects::Project& project) { project_ = project; }
  bool is_inference_only() const { return inference_only_; }

  WorkspaceTab* keybinds_tab() const { return tabs_.keybinds; }
  WorkspaceTab* recording_tab() const { return tabs_.recording; }
  WorkspaceTab* training_tab() const { return tabs_.training; }
  WorkspaceTab* inference_tab() const { return tabs_.inference; }
  QStackedWidget* stack() const { return stack_; }

  void set_current_index(int index);
  // The sidebar index of the shown page (3 for an inference-only project).
  int current_index() const;
  // "inference", "recording" or "training" while that operation runs; empty otherwise.
  QString active_operation() const;

 signals:
  void status_changed(const QString& state, const QString& message);

 private:
  void add_page(WorkspaceTab* tab, const QString& title);
  void forward_status(WorkspaceTab* tab, const QString& state);

  projects::Project project_;
  bool inference_only_;
  WorkspaceTabs tabs_;
  QStackedWidget* stack_;
};

}  // namespace ldv::ui
