#include "desktop_app/inference/tab.h"
#include "desktop_app/keybinds/tab.h"
#include "desktop_app/projects/workspace_tab.h"
#include "desktop_app/recording/tab.h"
#include "desktop_app/training/tab.h"

namespace ldv::ui {

// The workspace itself wires the screens together (captures, checkpoints, activity status). A
// project imported for play gets the inference screen alone, without a keybinds screen.
WorkspaceTabs create_default_workspace_tabs(const projects::Project& project) {
  WorkspaceTabs tabs;
  if (project.is_inference_only()) {
    tabs.inference = new inference::InferenceTab(project, nullptr);
    return tabs;
  }
  auto* keybinds_tab = new keybinds::KeybindsTab(project);
  tabs.keybinds = keybinds_tab;
  tabs.recording = new recording::RecordingTab(project, keybinds_tab);
  tabs.training = new training::TrainingTab(project, keybinds_tab);
  tabs.inference = new inference::InferenceTab(project, keybinds_tab);
  return tabs;
}

}  // namespace ldv::ui
