#include "desktop_app/ui/shell/main_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>
#include <QWindow>

#include "desktop_app/ui/shell/app_shell.h"
#include "desktop_app/ui/shell/message_box.h"
#include "desktop_app/version.h"

namespace ldv::ui {
namespace {

const QSize kInitialSize(1320, 860);
const QSize kMinimumSize(960, 640);

}  // namespace

WindowPlacement initial_window_placement(QSize wanted, QSize minimum, QRect available, QMargins frame) {
  if (available.isEmpty()) return {QRect(QPoint(0, 0), wanted), minimum};
  const QSize room = available.marginsRemoved(frame).size().expandedTo(QSize(1, 1));
  const QSize fitting_minimum = minimum.boundedTo(room);
  const QSize size = wanted.boundedTo(room).expandedTo(fitting_minimum);
  const QSize outer = size.grownBy(frame);
  const QPoint corner(available.x() + (available.width() - outer.width()) / 2,
                      available.y() + (available.height() - outer.height()) / 2);
  return {QRect(corner + QPoint(frame.left(), frame.top()), size), fitting_minimum};
}

MainWindow::MainWindow(std::filesystem::path projects_root, QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(APP_NAME);
  place_on_screen(QMargins());
  shell_ = new AppShell(std::move(projects_root), this);
  setCentralWidget(shell_);
}

void MainWindow::place_on_screen(QMargins frame) {
  const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  const QRect available = screen ? screen->availableGeometry() : QRect();
  const WindowPlacement placement = initial_window_placement(kInitialSize, kMinimumSize, available, frame);
  setMinimumSize(placement.minimum);
  setGeometry(placement.geometry);
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (refit_to_frame_done_ || !windowHandle()) return;
  // The window manager's frame is only known once it has framed the window, which it has by the
  // first expose: if the framed window then sticks out of the available area, place it again.
  windowHandle()->installEventFilter(this);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  QWindow* window = windowHandle();
  if (watched == window && event->type() == QEvent::Expose && window->isExposed()) {
    window->removeEventFilter(this);
    refit_to_frame_done_ = true;
    const QScreen* screen = this->screen();
    if (screen && !isMaximized() && !isFullScreen() && !screen->availableGeometry().contains(frameGeometry())) {
      place_on_screen(window->frameMargins());
    }
  }
  return QMainWindow::eventFilter(watched, event);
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
