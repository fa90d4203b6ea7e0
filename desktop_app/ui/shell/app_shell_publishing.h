#pragma once
// The shell's publishing state (private to the shell's sources): the running publish or upload
// and the running existence checks, each with its stop flag.
#include <QPointer>
#include <QProgressDialog>
#include <QThread>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "desktop_app/services/publishing.h"
#include "desktop_app/ui/shell/app_shell.h"
#include "project_system/projects.h"

namespace ldv::ui {

struct AppShell::Publishing {
  services::PublishEnvironment environment;
  // The project being opened while its workspace is still being built.
  std::optional<projects::Project> opening;

  struct Worker {
    QThread* thread = nullptr;
    std::shared_ptr<std::atomic<bool>> stop;
    QPointer<QProgressDialog> progress;
  };
  std::optional<Worker> run;
  std::vector<Worker> checks;
};

}  // namespace ldv::ui
