#include "desktop_app/ui/shell/app_shell.h"

#include <QHBoxLayout>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>

#include "desktop_app/projects/project_gallery_page.h"
#include "desktop_app/projects/project_workspace.h"
#include "desktop_app/projects/public_catalog_page.h"
#include "desktop_app/services/auth_manager.h"
#include "desktop_app/services/updater/update_check.h"
#include "desktop_app/ui/dialogs/update_dialog.h"
#include "desktop_app/ui/dialogs/settings_dialog.h"
#include "desktop_app/ui/kit/loading_page.h"
#include "desktop_app/ui/shell/app_header.h"
#include "desktop_app/ui/shell/app_shell_publishing.h"
#include "desktop_app/ui/shell/message_box.h"
#include "desktop_app/ui/shell/sidebar.h"

namespace ldv::ui {
namespace {

constexpr bool PUBLIC_CATALOG_AVAILABLE = true;
constexpr int UPDATE_CHECK_DELAY_MS = 1500;

constexpr const char* BUSY_TITLE = "Project Is Busy";
constexpr const char* BUSY_GALLERY = "Stop {active} before returning to the project list.";
constexpr const char* BUSY_CATALOG = "Stop {active} before leaving the project.";
constexpr const char* BUSY_SWITCH = "Stop {active} before switching projects.";

QString trimmed_trailing_slashes(QString url) {
  while (url.endsWith(QLatin1Char('/'))) url.chop(1);
  return url;
}

}  // namespace

AppShell::AppShell(std::filesystem::path projects_root, QWidget* parent, services::AuthManager* auth)
    : QWidget(parent), projects_root_(std::move(projects_root)), auth_(auth) {
  setObjectName("AppShell");
  if (!auth_) auth_ = new services::AuthManager(services::load_ldv_config(), this);
  publishing_ = std::make_unique<Publishing>();
  site_base_url_ = QString::fromStdString(auth_->config().site_base_url);
  update_environment_ = updater::default_environment();
  build_ui();
  show_gallery();
  QTimer::singleShot(UPDATE_CHECK_DELAY_MS, this, [this] { start_update_check(); });
}

AppShell::~AppShell() {
  if (update_check_thread_) {
    update_check_stop_ = true;
    update_check_thread_->quit();
    update_check_thread_->wait();
  }
  stop_publishing_threads();
  if (catalog_page_) catalog_page_->stop_import();
}

void AppShell::build_ui() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  header_ = new AppHeader(auth_, this);
  layout->addWidget(header_);
  connect(header_, &AppHeader::login_requested, auth_, &services::AuthManager::login);
  connect(header_, &AppHeader::logout_requested, auth_, &services::AuthManager::logout);
  connect(auth_, &services::AuthManager::logged_in, this, &AppShell::update_publish_button);
  connect(auth_, &services::AuthManager::logged_out, this, &AppShell::update_publish_button);
  connect(auth_, &services::AuthManager::login_failed, this, &AppShell::on_login_failed);
  connect(auth_, &services::AuthManager::session_expired, this, &AppShell::on_session_expired);

  auto* body = new QHBoxLayout();
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(0);
  sidebar_ = new Sidebar(this);
  sidebar_->set_public_catalog_available(PUBLIC_CATALOG_AVAILABLE);
  stack_ = new QStackedWidget(this);
  stack_->setObjectName("PageStack");
  body->addWidget(sidebar_);
  body->addWidget(stack_, 1);
  layout->addLayout(body, 1);

  connect(sidebar_, &Sidebar::nav_selected, this, &AppShell::on_nav_selected);
  connect(sidebar_, &Sidebar::project_switch_requested, this, &AppShell::on_project_switch_requested);
  connect(sidebar_, &Sidebar::manage_projects_requested, this, [this] { show_gallery(); });
  connect(sidebar_, &Sidebar::create_project_requested, this, &AppShell::on_create_project_requested);
  connect(sidebar_, &Sidebar::settings_requested, this, &AppShell::show_settings_dialog);
  connect(sidebar_, &Sidebar::public_projects_requested, this, [this] { show_public_catalog(); });
  connect(sidebar_, &Sidebar::update_requested, this, [this] { open_update_dialog(false); });
  connect(sidebar_, &Sidebar::publish_requested, this, &AppShell::open_publish_dialog);

  gallery_ = new ProjectGalleryPage(projects_root_, stack_);
  connect(gallery_, &ProjectGalleryPage::open_project_requested, this, &AppShell::open_project);
  connect(gallery_, &ProjectGalleryPage::projects_changed, this, &AppShell::refresh_sidebar_projects);
  loading_page_ = new LoadingPage(QStringLiteral("Loading project\u2026"), stack_);
  catalog_page_ = new PublicWebCatalogPage(auth_->config(), auth_, projects_root_, stack_);
  connect(catalog_page_, &PublicWebCatalogPage::import_succeeded, this, &AppShell::handle_import_succeeded);
  connect(catalog_page_, &PublicWebCatalogPage::open_project_requested, this, &AppShell::open_project);
  connect(catalog_page_, &PublicWebCatalogPage::login_required, auth_, &services::AuthManager::login);
  stack_->addWidget(gallery_);
  stack_->addWidget(loading_page_);
  stack_->addWidget(catalog_page_);
}

QString AppShell::active_operation() const {
  return workspace_ ? workspace_->active_operation() : QString();
}

bool AppShell::refuse_while_busy(const char* text_template) {
  const QString active = active_operation();
  if (active.isEmpty()) return false;
  show_warning(this, BUSY_TITLE, QString::fromUtf8(text_template).replace("{active}", active));
  return true;
}

bool AppShell::show_gallery() {
  if (refuse_while_busy(BUSY_GALLERY)) return false;
  ++open_ticket_;
  stack_->setCurrentWidget(gallery_);
  sidebar_->set_mode("general");
  sidebar_->set_current_project(std::nullopt);
  sidebar_->set_status("idle", QString());
  sidebar_->set_general_active("manage");
  sidebar_->set_publish_state(false);
  gallery_->refresh_projects();
  refresh_sidebar_projects();
  return true;
}

bool AppShell::show_public_catalog() {
  if (refuse_while_busy(BUSY_CATALOG)) return false;
  ++open_ticket_;
  stack_->setCurrentWidget(catalog_page_);
  catalog_page_->load_catalog();
  sidebar_->set_mode("general");
  sidebar_->set_current_project(std::nullopt);
  sidebar_->set_general_active("public");
  sidebar_->set_status("idle", QString());
  sidebar_->set_publish_state(false);
  return true;
}

void AppShell::open_project(const projects::Project& project) {
  if (workspace_) {
    if (refuse_while_busy(BUSY_SWITCH)) return;
    stack_->removeWidget(workspace_);
    workspace_->deleteLater();
    workspace_ = nullptr;
  }
  const QString text =
      QStringLiteral("Loading ") + QString::fromStdString(project.metadata.name) + QChar(0x2026);
  loading_page_->set_message(text);
  stack_->setCurrentWidget(loading_page_);
  sidebar_->set_mode("project");
  sidebar_->set_current_project(project);
  sidebar_->set_status("loading", text);
  note_project_opening(project);

  // Building the screens takes a moment: let the loading page paint first.
  const quint64 ticket = ++open_ticket_;
  QTimer::singleShot(0, this, [this, project, ticket] {
    if (ticket == open_ticket_) finish_open(project);
  });
}

void AppShell::finish_open(const projects::Project& project) {
  workspace_ = new ProjectWorkspace(project, tab_factory_, stack_);
  connect(workspace_, &ProjectWorkspace::status_changed, sidebar_, &Sidebar::set_status);
  if (WorkspaceTab* training = workspace_->training_tab()) {
    connect(training, &WorkspaceTab::checkpoints_changed, this, &AppShell::update_publish_button);
  }
  stack_->addWidget(workspace_);
  stack_->setCurrentWidget(workspace_);
  sidebar_->set_active_nav(workspace_->current_index());
  sidebar_->set_status("idle", QString());
  refresh_sidebar_projects();
}

void AppShell::on_nav_selected(int index) {
  if (!workspace_) return;
  if (stack_->currentWidget() != workspace_) stack_->setCurrentWidget(workspace_);
  workspace_->set_current_index(index);
}

void AppShell::on_project_switch_requested(const projects::Project& project) {
  if (workspace_ && workspace_->project().root == project.root) return;
  open_project(project);
}

void AppShell::on_create_project_requested() {
  // Creating opens the new project, which the busy rule would refuse anyway.
  if (!show_gallery()) return;
  gallery_->create_project();
}

void AppShell::handle_import_succeeded(const projects::Project& project) {
  if (!show_gallery()) return;
  open_project(project);
}

void AppShell::show_settings_dialog() {
  SettingsDialog dialog(this);
  dialog.exec();
}

void AppShell::refresh_sidebar_projects() {
  std::vector<projects::Project> listed;
  try {
    listed = projects::list_projects(projects_root_);
  } catch (const std::exception&) {
    listed.clear();  // the switcher menu then offers only "New project"
  }
  sidebar_->set_projects(listed);
}

void AppShell::on_login_failed(const QString& message) {
  show_warning(this, QStringLiteral("Login failed"), message);
}

void AppShell::on_session_expired() {
  update_publish_button();
  show_information(this, QStringLiteral("Session expired"),
                   QStringLiteral("Your session has expired. Please sign in again to continue."));
  auth_->login();
}

void AppShell::handle_update_check_result(const QVariant& result) {
  if (result.typeId() != QMetaType::QVariantMap) return;
  available_update_ = result.toMap();
  if (available_update_->value("is_required").toBool()) {
    open_update_dialog(true);
  } else {
    sidebar_->set_update_available(true);
  }
}

void AppShell::open_update_dialog(bool blocking) {
  if (!available_update_) return;
  const QString version = available_update_->value("version").toString();
  const QString patch_notes = trimmed_trailing_slashes(site_base_url_) + QStringLiteral("/patch-notes/");
  show_update_dialog(version, patch_notes, blocking);
}

bool AppShell::start_update_check() {
  // Development builds and builds without the trust anchor never contact the repository.
  if (update_check_thread_ || !updater::updates_supported(update_environment_)) return false;
  update_check_thread_ = new QThread(this);
  auto* worker = new updater::UpdateCheckWorker(auth_->config(), update_environment_, &update_check_stop_);
  worker->moveToThread(update_check_thread_);
  connect(update_check_thread_, &QThread::started, worker, &updater::UpdateCheckWorker::run);
  connect(worker, &updater::UpdateCheckWorker::finished, this, &AppShell::handle_update_check_result,
          Qt::QueuedConnection);
  connect(worker, &updater::UpdateCheckWorker::finished, update_check_thread_, &QThread::quit);
  connect(update_check_thread_, &QThread::finished, worker, &QObject::deleteLater);
  update_check_thread_->start();
  return true;
}

void AppShell::show_update_dialog(const QString& version, const QString& patch_notes_url, bool blocking) {
  UpdateDialog dialog(version, patch_notes_url, blocking, this);
  const services::LdvConfig config = auth_->config();
  const updater::UpdaterEnvironment environment = update_environment_;
  dialog.set_installer([config, environment](const updater::UpdateProgress& progress, const std::atomic<bool>& stop) {
    updater::download_and_apply(progress, config, &stop, environment);
  });
  dialog.set_busy_check([this] { return active_operation(); });
  exec_app_update_dialog(dialog);
}

void AppShell::exec_app_update_dialog(UpdateDialog& dialog) { dialog.exec(); }

}  // namespace ldv::ui
