#include "desktop_app/projects/workspace_tab.h"

namespace ldv::ui {

// The feature screens are not part of this build yet; the workspace shows a placeholder page
// for each missing screen.
WorkspaceTabs create_default_workspace_tabs(const projects::Project&) { return {}; }

}  // namespace ldv::ui
