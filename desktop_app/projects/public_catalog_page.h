#pragma once
// The "Public Projects" page: the site's catalog in an embedded web view. Import links
// (ldv://projects/{slug}/versions/{id}/import) clicked on the site's pages bring the package in
// through CatalogImporter; links of versions already here read "Open in App".
#include <QUrl>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <optional>
#include <functional>

#include "desktop_app/projects/catalog_import.h"
#include "desktop_app/services/site/site_config.h"
#include "project_system/projects.h"

class QLabel;
class QProgressDialog;
class QToolButton;
class QWebEngineProfile;
class QWebEngineView;

namespace ldv::services {
class AuthManager;
}

namespace ldv::ui {

class CatalogWebPage;
class CatalogRequestInterceptor;

// Registers the "ldv" scheme with the web engine, so that its links reach the page's navigation
// filter instead of the system. Must run before the application object exists.
void register_catalog_url_scheme();

class PublicWebCatalogPage : public QWidget {
  Q_OBJECT
 public:
  using ExternalOpener = std::function<void(const QUrl&)>;

  PublicWebCatalogPage(services::LdvConfig config, services::AuthManager* auth, std::filesystem::path projects_root,
                       QWidget* parent = nullptr);
  ~PublicWebCatalogPage() override;

  void load_catalog();
  void reload();
  // Stops a running download and removes its files (the window is going away).
  void stop_import();

  QUrl catalog_url() const { return catalog_url_; }
  QWebEngineView* view() const { return view_; }
  QLabel* status_label() const { return status_; }
  QToolButton* back_button() const { return back_; }
  QToolButton* forward_button() const { return forward_; }
  QToolButton* refresh_button() const { return refresh_; }
  QProgressDialog* progress_dialog() const { return progress_; }
  CatalogImporter* importer() const { return importer_; }
  // How links to other hosts are opened (the system browser by default).
  void set_external_opener(ExternalOpener opener) { opener_ = std::move(opener); }

  // How long after the user's click or key press in the view a link navigation counts as theirs.
  static constexpr std::chrono::milliseconds USER_ACTION_WINDOW{2000};

 signals:
  void import_succeeded(const ldv::projects::Project& project);
  void open_project_requested(const ldv::projects::Project& project);
  void login_required();
  // After each finished load and its marking (tests wait for it).
  void page_ready(bool ok);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void handle_navigation(const NavigationDecision& decision);
  void on_load_finished(bool ok);
  void update_history_buttons();
  void open_progress_dialog();
  void close_progress_dialog();

  services::LdvConfig config_;
  QUrl site_base_;
  QUrl catalog_url_;
  QToolButton* back_ = nullptr;
  QToolButton* forward_ = nullptr;
  QToolButton* refresh_ = nullptr;
  QLabel* status_ = nullptr;
  QWebEngineProfile* profile_ = nullptr;
  QWebEngineView* view_ = nullptr;
  CatalogWebPage* page_ = nullptr;
  CatalogRequestInterceptor* interceptor_ = nullptr;
  CatalogImporter* importer_ = nullptr;
  QProgressDialog* progress_ = nullptr;
  ExternalOpener opener_;
  std::optional<std::chrono::steady_clock::time_point> last_user_action_;
};

}  // namespace ldv::ui
