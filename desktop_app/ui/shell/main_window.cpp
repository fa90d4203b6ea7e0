#include "desktop_app/ui/shell/main_window.h"

#include <QCloseEvent>

#include "desktop_app/ui/shell/app_shell.h"
#include "desktop_app/ui/shell/message_box.h"
#include "desktop_app/version.h"

namespace ldv::ui {

MainWindow::MainWindow(std::filesystem::path projects_root, QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(APP_NAME);
  resize(1320, 860);
  setMinimumSize(960, 640);
  shell_ = new AppShell(std::move(projects_root), this);
  setCentralWidget(shell_);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  const QString active = shell_->active_operation();
  if (!active.isEmpty()) {
    show_warning(this, "Project Is Busy", QStringLiteral("Stop %1 before closing.").arg(active));
    event->ignore();
    return;
  }
  QMainWindow::closeEvent(event);
}

}  // namespace ldv::ui
