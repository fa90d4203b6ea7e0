#pragma once
// The window's content: header, sidebar and the page stack. Only the shell switches pages, and
// it refuses to leave an open project while that project's workspace is busy.
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QWidget>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/paths.h"
#include "desktop_app/projects/public_catalog_page.h"
#include "desktop_app/projects/workspace_tab.h"
#include "desktop_app/services/publishing.h"
#include "desktop_app/services/updater/updater.h"
#include "project_system/projects.h"

class QProgressDialog;
class QStackedWidget;
class QThread;

namespace ldv::services {
class AuthManager;
}

namespace ldv::ui {

class AppHeader;
class LoadingPage;
class PublishDialog;
class UpdateVersionDialog;
class UpdateDialog;
class ProjectGalleryPage;
class ProjectWorkspace;
class Sidebar;

class AppShell : public QWidget {
  Q_OBJECT
 public:
  // Without an auth manager the shell makes its own from the site configuration (a child of the
  // shell) with the stored tokens.
  explicit AppShell(std::filesystem::path projects_root = paths::PROJECTS_DIR(), QWidget* parent = nullptr,
                    services::AuthManager* auth = nullptr);
  // Stops a catalog download first: its worker uses the auth manager, which goes before the pages.
  ~AppShell() override;

  // Page switches; the first two return false when the busy rule refused.
  bool show_gallery();
  bool show_public_catalog();
  void open_project(const projects::Project& project);

  // "inference", "recording" or "training" while the open workspace runs one; empty otherwise.
  QString active_operation() const;

  // Result of the silent update check: a map describes an available update; anything else is
  // ignored.
  void handle_update_check_result(const QVariant& result);
  std::optional<QVariantMap> available_update() const { return available_update_; }
  // The installation the update check and the update dialog work on (tests: a temporary one).
  void set_update_environment(updater::UpdaterEnvironment environment) { update_environment_ = std::move(environment); }
  // Starts the silent update check on its thread (the shell does so 1500 ms after it is built);
  // false, without any request, when this build does not support updates or a check ran.
  bool start_update_check();

  // Screens for workspaces opened from now on.
  void set_workspace_tab_factory(WorkspaceTabFactory factory) { tab_factory_ = std::move(factory); }
  // The product site's address, used for the patch-notes link.
  void set_site_base_url(const QString& url) { site_base_url_ = url; }

  const std::filesystem::path& projects_root() const { return projects_root_; }
  AppHeader* header() const { return header_; }
  services::AuthManager* auth_manager() const { return auth_; }
  Sidebar* sidebar() const { return sidebar_; }
  QStackedWidget* stack() const { return stack_; }
  ProjectGalleryPage* gallery() const { return gallery_; }
  LoadingPage* loading_page() const { return loading_page_; }
  QWidget* catalog_page() const { return catalog_page_; }
  ProjectWorkspace* workspace() const { return workspace_; }

  // ---- publishing
  // The sidebar's Publish/Update button: sign-in, the publish flow or the update flow.
  void open_publish_dialog();
  // What publish and upload use besides the site (tests: a signing key in memory, a temp root).
  void set_publish_environment(services::PublishEnvironment environment);
  // The progress dialog while a publish or upload runs, else null.
  QProgressDialog* publish_progress() const;
  bool publish_running() const;
  // Existence checks of published copies still running.
  int published_copy_checks_running() const;

 public slots:
  // A project arrived from the catalog: back to the gallery, then open it.
  void handle_import_succeeded(const ldv::projects::Project& project);

 protected:
  // Opens the update dialog for `version`; `blocking` for a required update. The update dialog
  // plugs in here.
  virtual void show_update_dialog(const QString& version, const QString& patch_notes_url, bool blocking);
  virtual void show_settings_dialog();
  // Runs the publishing dialogs; true when accepted. Tests fill them in here.
  virtual bool exec_publish_dialog(PublishDialog& dialog);
  virtual bool exec_update_dialog(UpdateVersionDialog& dialog);
  // Runs the application update dialog (modal). Tests answer it here.
  virtual void exec_app_update_dialog(UpdateDialog& dialog);

 private:
  void build_ui();
  // Shows the "Project Is Busy" warning and returns true when the workspace is busy.
  bool refuse_while_busy(const char* text_template);
  void finish_open(const projects::Project& project);
  void on_nav_selected(int index);
  void on_project_switch_requested(const projects::Project& project);
  void on_create_project_requested();
  void open_update_dialog(bool blocking);
  void refresh_sidebar_projects();
  void update_publish_button();
  void on_login_failed(const QString& message);
  void on_session_expired();

  // ---- publishing (app_shell_publishing.cpp)
  std::optional<projects::Project> publish_target() const;
  // On project open: the button for it and the check of its published copy.
  void note_project_opening(const projects::Project& project);
  void start_publish_flow(const projects::Project& project);
  void start_update_flow(const projects::Project& project);
  // Runs `work` on a new thread behind a window-modal "Please wait" dialog; the handlers run on
  // the GUI thread afterwards (the failure handler with the error text and the site's HTTP status,
  // 0 when there is none).
  void run_publish_worker(const QString& progress_text,
                          std::function<projects::Project(const std::atomic<bool>& stop)> work,
                          std::function<void(const projects::Project&)> on_success,
                          std::function<void(const QString& error, int http_status)> on_failure);
  void handle_publish_error(const QString& message);
  void adopt_published_project(const projects::Project& project);
  void start_published_copy_check(const projects::Project& project);
  void finish_published_copy_check(const projects::Project& project, const std::string& slug, bool exists);
  // Ends every publishing thread (stop flags, then join): the window is going away.
  void stop_publishing_threads();

  struct Publishing;
  std::unique_ptr<Publishing> publishing_;

  std::filesystem::path projects_root_;
  WorkspaceTabFactory tab_factory_ = create_default_workspace_tabs;
  QString site_base_url_;
  std::optional<QVariantMap> available_update_;
  updater::UpdaterEnvironment update_environment_;
  QThread* update_check_thread_ = nullptr;
  std::atomic<bool> update_check_stop_{false};
  // Bumped by every page switch so that a deferred workspace construction that lost its turn
  // does not take over the window.
  quint64 open_ticket_ = 0;

  services::AuthManager* auth_ = nullptr;
  AppHeader* header_ = nullptr;
  Sidebar* sidebar_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  ProjectGalleryPage* gallery_ = nullptr;
  LoadingPage* loading_page_ = nullptr;
  PublicWebCatalogPage* catalog_page_ = nullptr;
  ProjectWorkspace* workspace_ = nullptr;
};

}  // namespace ldv::ui
