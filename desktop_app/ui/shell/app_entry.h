#pragma once
// Process start-up up to the main window.
#include <QIcon>
#include <filesystem>

class QApplication;

namespace ldv::app {

// Points a missing standard output or standard error at the null device, so that diagnostic
// writes of a console-less build are discarded instead of failing.
void ensure_standard_streams();

// HF_HUB_DISABLE_XET=1 unless the user set it: the one-time backbone download then uses the
// hub's plain HTTPS path.
void prepare_environment();

// The application icon from the icon theme files under the install root: in a source tree
// packaging/linux/icons/hicolor, in an installation share/icons/hicolor beside share/ludovane.
// Null when neither holds it.
QIcon application_icon(const std::filesystem::path& project_root);

// Reuses the running QApplication or creates one from the arguments (`argc` must outlive it);
// sets the organisation and application names, the window icon and the desktop entry name, and
// applies the saved theme.
QApplication* create_app(int& argc, char** argv);
// As above, from the process's own name when no argument list is at hand.
QApplication* create_app();

// The whole program: streams, environment, application, main window, event loop.
int run(int argc, char** argv);

}  // namespace ldv::app
