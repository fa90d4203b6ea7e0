#pragma once
// Helpers for the shell and project page tests: throw-away project roots, recorded message
// boxes, and workspace screens whose activity the test controls.
#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QTemporaryDir>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_app/projects/workspace_tab.h"
#include "desktop_app/ui/shell/message_box.h"
#include "project_system/projects.h"

namespace ldv::test {

// Runs queued events, including zero-delay timers and deferred deletions.
inline void drain_events() {
  for (int round = 0; round < 3; ++round) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

struct RecordedMessage {
  ui::MessageKind kind;
  QString title;
  QString text;
};

// Records every message box instead of showing it; questions get `answer`.
class MessageRecorder {
 public:
  MessageRecorder() {
    previous_ = ui::set_message_handler([this](QWidget*, ui::MessageKind kind, const QString& title,
                                               const QString& text) {
      messages.push_back({kind, title, text});
      return answer;
    });
  }
  ~MessageRecorder() { ui::set_message_handler(std::move(previous_)); }
  MessageRecorder(const MessageRecorder&) = delete;
  MessageRecorder& operator=(const MessageRecorder&) = delete;

  std::vector<RecordedMessage> messages;
  bool answer = true;

 private:
  ui::MessageHandler previous_;
};

// A projects root in a temporary directory.
class ProjectsRoot {
 public:
  ProjectsRoot() : root_(std::filesystem::path(dir_.path().toStdString()) / "projects") {}
  const std::filesystem::path& path() const { return root_; }

  projects::Project create(const std::string& name) const { return projects::create_project(root_, name, "v1"); }

  // A project as brought in from a package: play only, with provenance.
  projects::Project create_inference_only(const std::string& name) const {
    projects::Project project = create(name);
    project.metadata.project_type = "inference";
    project.metadata.imported_from = Json{{"original_slug", "x"}, {"signed", true}};
    projects::write_project_metadata(project.root, project.metadata);
    return projects::load_project(project.root);
  }

  projects::Project set_imported_from(projects::Project project, const Json& imported_from) const {
    project.metadata.imported_from = imported_from;
    projects::write_project_metadata(project.root, project.metadata);
    return projects::load_project(project.root);
  }

 private:
  QTemporaryDir dir_;
  std::filesystem::path root_;
};

// A screen whose running state the test sets.
class FakeTab : public ui::WorkspaceTab {
 public:
  bool running = false;
  int captures_refreshes = 0;
  int checkpoint_refreshes = 0;

  bool has_running_thread() const override { return running; }
  void refresh_captures() override { ++captures_refreshes; }
  void refresh_checkpoints() override { ++checkpoint_refreshes; }
};

// Builds fake screens and remembers the last set it built.
struct FakeTabs {
  QPointer<FakeTab> keybinds, recording, training, inference;
  int builds = 0;

  ui::WorkspaceTabFactory factory() {
    return [this](const projects::Project&) {
      ++builds;
      keybinds = new FakeTab;
      recording = new FakeTab;
      training = new FakeTab;
      inference = new FakeTab;
      return ui::WorkspaceTabs{keybinds, recording, training, inference};
    };
  }
};

}  // namespace ldv::test
