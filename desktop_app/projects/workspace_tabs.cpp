#include "desktop_app/keybinds/tab.h"
#include "desktop_app/projects/workspace_tab.h"
#include "desktop_app/recording/tab.h"
#include "desktop_app/training/tab.h"

namespace ldv::ui {

// Live play is not part of this build yet; the workspace shows a placeholder page for it. The
// workspace itself wires the screens together (captures, checkpoints, activity status).
WorkspaceTabs create_default_workspace_tabs(const projects::Project& project) {
  WorkspaceTabs tabs;
  if (project.is_inference_only()) return tabs;
  auto* keybinds_tab = new keybinds::KeybindsTab(project);
  tabs.keybinds = keybinds_tab;
  tabs.recording = new recording::RecordingTab(project, keybinds_tab);
  tabs.training = new training::TrainingTab(project, keybinds_tab);
  return tabs;
}

}  // namespace ldv::ui
