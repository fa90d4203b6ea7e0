#pragma once
// The top-level window; its content is one AppShell. Closing is refused while the open project
// records, trains or plays.
#include <QMainWindow>
#include <filesystem>

#include "common/paths.h"

namespace ldv::ui {

class AppShell;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(std::filesystem::path projects_root = paths::PROJECTS_DIR(), QWidget* parent = nullptr);
  AppShell* shell() const { return shell_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  AppShell* shell_;
};

}  // namespace ldv::ui
