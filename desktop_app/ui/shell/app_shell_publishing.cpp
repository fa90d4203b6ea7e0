// The shell's publishing: the Publish/Update button rules, the publish and upload flows on a
// worker thread, and the check that a published copy still exists.
#include <QMessageBox>
#include <QProgressDialog>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <iostream>

#include "desktop_app/projects/project_gallery_page.h"
#include "desktop_app/projects/project_workspace.h"
#include "desktop_app/projects/public_catalog_page.h"
#include "desktop_app/services/auth_manager.h"
#include "desktop_app/services/publishing.h"
#include "desktop_app/ui/dialogs/publish_dialogs.h"
#include "desktop_app/ui/shell/app_shell.h"
#include "desktop_app/ui/shell/app_shell_publishing.h"
#include "desktop_app/ui/shell/message_box.h"
#include "desktop_app/ui/shell/sidebar.h"
#include "project_system/packages.h"

namespace ldv::ui {
namespace {

constexpr const char* PUBLISH_FAILED = "Publish failed";
constexpr const char* DUPLICATE_MESSAGE =
    "Server reports this package or version is already published. Use 'Upload new version' instead, or pick a "
    "different version label.";

std::string record_text(const std::optional<Json>& record, const char* key) {
  if (!record || !record->is_object()) return "";
  const auto it = record->find(key);
  if (it == record->end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Reloads from disk; the given record when that fails.
projects::Project reloaded(const projects::Project& project) {
  try {
    return projects::load_project(project.root);
  } catch (const std::exception&) {
    return project;
  }
}

void worker_log(const std::string& line) { std::cerr << "[PublishWorker] " << line << std::endl; }

}  // namespace

void AppShell::set_publish_environment(services::PublishEnvironment environment) {
  publishing_->environment = std::move(environment);
}

QProgressDialog* AppShell::publish_progress() const {
  return publishing_->run ? publishing_->run->progress.data() : nullptr;
}

bool AppShell::publish_running() const { return publishing_->run.has_value(); }

int AppShell::published_copy_checks_running() const { return static_cast<int>(publishing_->checks.size()); }

bool AppShell::exec_publish_dialog(PublishDialog& dialog) { return dialog.exec() == QDialog::Accepted; }

bool AppShell::exec_update_dialog(UpdateVersionDialog& dialog) { return dialog.exec() == QDialog::Accepted; }

std::optional<projects::Project> AppShell::publish_target() const {
  // The gallery and the catalog show no project: nothing to publish from there.
  if (stack_->currentWidget() == gallery_ || stack_->currentWidget() == catalog_page_) return std::nullopt;
  if (workspace_) return workspace_->project();
  return publishing_->opening;
}

void AppShell::update_publish_button() {
  const services::PublishButtonState state =
      services::publish_button_state(publish_target(), auth_->is_authenticated(), auth_->config().site_base_url);
  sidebar_->set_publish_state(state.visible, QString::fromStdString(state.mode), state.enabled,
                              QString::fromStdString(state.tooltip));
}

void AppShell::open_publish_dialog() {
  if (publishing_->run) return;  // the progress dialog is up; one publish action at a time
  const std::optional<projects::Project> target = publish_target();
  if (!target || target->is_inference_only()) return;
  if (!auth_->is_authenticated()) {
    auth_->login();
    return;
  }
  const projects::Project project = reloaded(*target);
  if (services::current_site_record(project, auth_->config().site_base_url)) {
    start_update_flow(project);
  } else {
    start_publish_flow(project);
  }
}

void AppShell::start_publish_flow(const projects::Project& project) {
  nlohmann::json schema = nlohmann::json::object();
  try {
    schema = services::SiteApi(auth_->config()).fetch_publish_schema();
  } catch (const std::exception&) {
    schema = nlohmann::json::object();  // only the core fields
  }
  PublishDialog dialog(project, schema, this);
  if (!exec_publish_dialog(dialog)) return;

  const std::string title = dialog.title_text().toStdString();
  const std::string version = dialog.version_text().toStdString();
  const std::string description = dialog.description_html().toStdString();
  const std::filesystem::path preview = dialog.preview_path().toStdString();
  const std::string game = dialog.extra_field_value("game").toStdString();
  const std::string category = dialog.extra_field_value("category").toStdString();
  const services::LdvConfig config = auth_->config();
  services::TokenProvider* tokens = auth_;
  const services::PublishEnvironment environment = publishing_->environment;

  run_publish_worker(
      QStringLiteral("Publishing\u2026 please wait."),
      [=](const std::atomic<bool>& stop) {
        services::PublishEnvironment env = environment;
        env.stop = &stop;
        return services::publish(project, config, *tokens, title, description, version, preview, game, category, env);
      },
      [this, version](const projects::Project& published) {
        adopt_published_project(published);
        std::string shown = record_text(published.metadata.published_to, "latest_version");
        if (shown.empty()) shown = version;
        show_information_window_modal(this, "Published",
                                      QStringLiteral("'%1' was published as version %2.")
                                          .arg(QString::fromStdString(published.metadata.name),
                                               QString::fromStdString(shown)));
      },
      [this](const QString& error, int) { handle_publish_error(error); });
}

void AppShell::start_update_flow(const projects::Project& project) {
  UpdateVersionDialog dialog(project, this);
  if (!exec_update_dialog(dialog)) return;
  const std::string version = dialog.version_text().toStdString();
  const services::LdvConfig config = auth_->config();
  services::TokenProvider* tokens = auth_;
  const services::PublishEnvironment environment = publishing_->environment;

  run_publish_worker(
      QStringLiteral("Uploading\u2026 please wait."),
      [=](const std::atomic<bool>& stop) {
        services::PublishEnvironment env = environment;
        env.stop = &stop;
        return services::upload_new_version(project, config, *tokens, version, env);
      },
      [this, version](const projects::Project& updated) {
        adopt_published_project(updated);
        std::string shown = record_text(updated.metadata.published_to, "latest_version");
        if (shown.empty()) shown = version;
        show_information_window_modal(this, "Version uploaded",
                                      QStringLiteral("Version %1 uploaded.").arg(QString::fromStdString(shown)));
      },
      [this, project](const QString& error, int http_status) {
        // Only the site's own 404 means the project is gone; digits in a message prove nothing.
        if (http_status != 404) return handle_publish_error(error);
        const bool clear = ask_yes_no(
            this, "Project not found on server",
            QStringLiteral("This project no longer exists on the server \u2014 it may have been deleted.\n\n"
                           "Would you like to clear the publish record and re-publish it as a new project?"));
        if (!clear) return;
        projects::Project cleared = project;
        try {
          cleared = projects::set_published_to(reloaded(project), std::nullopt);
        } catch (const std::exception& failure) {
          return handle_publish_error(QString::fromStdString(failure.what()));
        }
        adopt_published_project(cleared);
        start_publish_flow(cleared);
      });
}

void AppShell::run_publish_worker(const QString& progress_text,
                                  std::function<projects::Project(const std::atomic<bool>& stop)> work,
                                  std::function<void(const projects::Project&)> on_success,
                                  std::function<void(const QString& error, int http_status)> on_failure) {
  auto* progress = new QProgressDialog(progress_text, QString(), 0, 0, this);
  progress->setWindowTitle("Please wait");
  progress->setMinimumWidth(380);  // room for the title and the MB figures
  progress->setCancelButton(nullptr);
  progress->setWindowModality(Qt::WindowModal);
  progress->setMinimumDuration(0);
  progress->setAutoClose(false);
  progress->setAutoReset(false);
  progress->show();

  struct Outcome {
    std::optional<projects::Project> project;
    QString error;
    int http_status = 0;
  };
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto outcome = std::make_shared<Outcome>();
  QThread* thread = QThread::create([work = std::move(work), stop, outcome] {
    worker_log("thread started");
    try {
      outcome->project = work(*stop);
      worker_log("succeeded");
    } catch (const services::LdvApiError& error) {
      outcome->error = QString::fromStdString(error.what());
      outcome->http_status = error.http_status().value_or(0);
      worker_log(std::string("FAILED: ") + error.what());
    } catch (const std::exception& error) {
      outcome->error = QString::fromStdString(error.what());
      worker_log(std::string("FAILED: ") + error.what());
    } catch (...) {
      worker_log("FAILED: unknown error");
    }
  });
  thread->setObjectName("PublishWorker");
  publishing_->run = Publishing::Worker{thread, stop, progress};
  connect(thread, &QThread::finished, this, [this, thread, outcome, on_success = std::move(on_success),
                                              on_failure = std::move(on_failure)] {
    if (!publishing_->run || publishing_->run->thread != thread) return;
    QPointer<QProgressDialog> progress = publishing_->run->progress;
    publishing_->run.reset();
    thread->deleteLater();
    QTimer::singleShot(0, this, [progress, outcome, on_success, on_failure] {
      if (progress) {
        progress->close();
        progress->deleteLater();
      }
      if (outcome->project) {
        on_success(*outcome->project);
      } else {
        on_failure(outcome->error.isEmpty() ? QStringLiteral("Publish failed.") : outcome->error,
                   outcome->http_status);
      }
    });
  });
  thread->start();
}

void AppShell::handle_publish_error(const QString& message) {
  if (message.contains("duplicate_package_or_version")) {
    show_critical(this, PUBLISH_FAILED, DUPLICATE_MESSAGE);
  } else {
    show_critical(this, PUBLISH_FAILED, message);
  }
}

void AppShell::adopt_published_project(const projects::Project& project) {
  const projects::Project fresh = reloaded(project);
  if (workspace_ && workspace_->project().root == fresh.root) {
    workspace_->set_project(fresh);
    sidebar_->set_current_project(fresh);
  }
  if (publishing_->opening && publishing_->opening->root == fresh.root) publishing_->opening = fresh;
  update_publish_button();
  refresh_sidebar_projects();
}

void AppShell::note_project_opening(const projects::Project& project) {
  publishing_->opening = project;
  update_publish_button();
  start_published_copy_check(project);
}

void AppShell::start_published_copy_check(const projects::Project& project) {
  const services::LdvConfig config = auth_->config();
  const std::optional<Json> record = services::current_site_record(project, config.site_base_url);
  if (!record) return;
  const std::string slug = record_text(record, "slug");
  // An earlier check keeps running to its end; its result is still handled.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto exists = std::make_shared<std::atomic<bool>>(true);
  QThread* thread = QThread::create([config, slug, stop, exists] {
    exists->store(services::published_copy_exists(config, slug, 10, stop.get()));
  });
  thread->setObjectName("PublishedCopyCheck");
  publishing_->checks.push_back(Publishing::Worker{thread, stop, nullptr});
  connect(thread, &QThread::finished, this, [this, thread, project, slug, exists] {
    auto& checks = publishing_->checks;
    const auto it = std::find_if(checks.begin(), checks.end(), [thread](const auto& c) { return c.thread == thread; });
    if (it == checks.end()) return;
    checks.erase(it);
    thread->deleteLater();
    finish_published_copy_check(project, slug, exists->load());
  });
  thread->start();
}

void AppShell::finish_published_copy_check(const projects::Project& project, const std::string& slug, bool exists) {
  if (exists) return;
  // Clear only the record that was checked: a publish made meanwhile wrote a new one.
  projects::Project fresh;
  try {
    fresh = projects::load_project(project.root);
  } catch (const std::exception&) {
    return;
  }
  const std::optional<Json> record = services::current_site_record(fresh, auth_->config().site_base_url);
  if (!record || record_text(record, "slug") != slug) return;
  projects::Project cleared;
  try {
    cleared = projects::set_published_to(fresh, std::nullopt);
  } catch (const std::exception& error) {
    std::cerr << "[publish] could not clear the publish record: " << error.what() << std::endl;
    return;
  }
  const bool shown = (workspace_ && workspace_->project().root == cleared.root) ||
                     (!workspace_ && publishing_->opening && publishing_->opening->root == cleared.root);
  if (shown) {
    adopt_published_project(cleared);
  } else {
    refresh_sidebar_projects();
  }
}

void AppShell::stop_publishing_threads() {
  if (!publishing_) return;
  std::vector<Publishing::Worker> workers = std::move(publishing_->checks);
  publishing_->checks.clear();
  if (publishing_->run) {
    workers.push_back(*publishing_->run);
    publishing_->run.reset();
  }
  for (const auto& worker : workers) worker.stop->store(true);
  for (const auto& worker : workers) {
    worker.thread->wait();  // the calls end at the stop flag (within a second) or their time-outs
    delete worker.thread;
    if (worker.progress) delete worker.progress.data();
  }
}

}  // namespace ldv::ui
