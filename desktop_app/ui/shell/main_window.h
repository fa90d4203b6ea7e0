#pragma once
// The top-level window; its content is one AppShell. Closing is refused while the open project
// records, trains or plays.
#include <QMainWindow>
#include <QMargins>
#include <QRect>
#include <QSize>
#include <filesystem>

#include "common/paths.h"

namespace ldv::ui {

class AppShell;

// Where the main window first opens. The wanted size is bounded by the screen's available area
// less the window frame, and the window is centred in that area. The minimum size gives way on a
// screen smaller than itself, so that the whole window always fits. `geometry` is the client
// area (what QWidget::setGeometry takes); an empty `available` (no screen known) keeps the
// wanted size and the minimum.
struct WindowPlacement {
  QRect geometry;
  QSize minimum;
};
WindowPlacement initial_window_placement(QSize wanted, QSize minimum, QRect available, QMargins frame = {});

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(std::filesystem::path projects_root = paths::PROJECTS_DIR(), QWidget* parent = nullptr);
  AppShell* shell() const { return shell_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place_on_screen(QMargins frame);

  AppShell* shell_;
  bool refit_to_frame_done_ = false;
};

}  // namespace ldv::ui
