#include "desktop_app/projects/project_workspace.h"

#include <QStackedWidget>
#include <QVBoxLayout>

#include "desktop_app/projects/placeholder_page.h"

namespace ldv::ui {
namespace {

const QString NOT_IN_BUILD = QStringLiteral("This screen is not available in this build yet.");

bool running(const WorkspaceTab* tab) { return tab != nullptr && tab->has_running_thread(); }

}  // namespace

ProjectWorkspace::ProjectWorkspace(const projects::Project& project, const WorkspaceTabFactory& factory,
                                   QWidget* parent)
    : QWidget(parent), project_(project), inference_only_(project.is_inference_only()) {
  setObjectName("ProjectWorkspace");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  stack_ = new QStackedWidget(this);
  layout->addWidget(stack_);

  tabs_ = factory ? factory(project) : WorkspaceTabs{};

  if (inference_only_) {
    // A project imported for play has nothing to record, train or rebind.
    delete tabs_.keybinds;
    delete tabs_.recording;
    delete tabs_.training;
    tabs_.keybinds = tabs_.recording = tabs_.training = nullptr;
    add_page(tabs_.inference, "Inference");
    stack_->setCurrentIndex(0);
  } else {
    if (tabs_.recording && tabs_.training) {
      connect(tabs_.recording, &WorkspaceTab::captures_changed, tabs_.training,
              &WorkspaceTab::refresh_captures);
    }
    if (tabs_.training && tabs_.inference) {
      connect(tabs_.training, &WorkspaceTab::checkpoints_changed, tabs_.inference,
              &WorkspaceTab::refresh_checkpoints);
    }
    add_page(tabs_.keybinds, "Keybinds");
    add_page(tabs_.recording, "Record");
    add_page(tabs_.training, "Train");
    add_page(tabs_.inference, "Inference");
    stack_->setCurrentIndex(RECORDING_INDEX);
  }

  forward_status(tabs_.recording, "recording");
  forward_status(tabs_.training, "training");
  forward_status(tabs_.inference, "inference");
}

void ProjectWorkspace::add_page(WorkspaceTab* tab, const QString& title) {
  if (tab) {
    stack_->addWidget(tab);
  } else {
    stack_->addWidget(new PlaceholderPage(title, NOT_IN_BUILD, stack_));
  }
}

void ProjectWorkspace::forward_status(WorkspaceTab* tab, const QString& state) {
  if (!tab) return;
  connect(tab, &WorkspaceTab::activity_status_changed, this, [this, state](const QString& message) {
    if (message.isEmpty()) {
      emit status_changed(QStringLiteral("idle"), QString());
    } else {
      emit status_changed(state, message);
    }
  });
}

void ProjectWorkspace::set_current_index(int index) {
  if (inference_only_) {
    stack_->setCurrentIndex(0);
    return;
  }
  if (index >= KEYBINDS_INDEX && index <= INFERENCE_INDEX) stack_->setCurrentIndex(index);
}

int ProjectWorkspace::current_index() const {
  return inference_only_ ? INFERENCE_INDEX : stack_->currentIndex();
}

QString ProjectWorkspace::active_operation() const {
  if (running(tabs_.inference)) return QStringLiteral("inference");
  if (inference_only_) return QString();
  if (running(tabs_.recording)) return QStringLiteral("recording");
  if (running(tabs_.training)) return QStringLiteral("training");
  return QString();
}

}  // namespace ldv::ui
