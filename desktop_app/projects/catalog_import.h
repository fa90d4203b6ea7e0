#pragma once
// Importing a project from the public catalog, without widgets: the rules the catalog page applies
// to links and requests (plain functions), and the import itself (download on a worker thread,
// checks, import, provenance, the site's import count). The page shows what the importer reports.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop_app/services/site/site_config.h"
#include "project_system/projects.h"

class QThread;

namespace ldv::services {
class AuthManager;
}

namespace ldv::ui {

// ---- links and requests

// The server's slug and version id of an import link.
struct ImportLink {
  QString slug;
  QString version_id;
  bool operator==(const ImportLink&) const = default;
};

// "ldv://projects/{slug}/versions/{version_id}/import" with a slug of letters, digits, "-", "_"
// and "." (not first) and a numeric version id; anything else (another action, extra segments,
// user or port parts) is no import link.
std::optional<ImportLink> parse_import_link(const QUrl& url);

// How a navigation came about, as far as the filter cares.
enum class NavigationKind { LinkClicked, Other };

struct NavigationDecision {
  bool accept = false;
  std::optional<ImportLink> import;  // start this import
  std::optional<QUrl> open_externally;  // hand this address to the system browser
};

// Whether `url` has the scheme, host and port (defaults by scheme) of `site_base`.
bool same_origin(const QUrl& url, const QUrl& site_base);

// The navigation filter. An "ldv" address is never loaded; it imports only when the user clicked it
// in the main frame of a page of the site. A link click in the main frame to another web host opens
// in the system browser. Web addresses otherwise load; other schemes (file:, mailto:, ...) never do.
NavigationDecision decide_navigation(const QUrl& url, NavigationKind kind, bool main_frame, const QUrl& page_url,
                                     const QUrl& site_base);

// The headers a request to `url` gets: the desktop marker, the language and, with a non-empty
// token, the bearer token; none at all for another scheme, host or port than the site's.
std::vector<std::pair<QByteArray, QByteArray>> site_request_headers(const QUrl& url, const QUrl& site_base,
                                                                    const std::string& access_token);

// Server slug -> version ids of the local inference-only projects imported from the catalog of
// `site_base_url` (their imported_from's server_slug and server_version_id).
using ImportedVersions = std::map<QString, std::set<QString>>;
ImportedVersions imported_versions(const std::vector<projects::Project>& projects, const std::string& site_base_url);
// The local project imported from this slug and version of that site, if any.
std::optional<projects::Project> find_imported_project(const std::vector<projects::Project>& projects,
                                                       const std::string& site_base_url, const ImportLink& link);
// The page script that relabels the import links of imported versions ("Open in App"); empty when
// there is nothing to mark.
QString marking_script(const ImportedVersions& imported);

// "Downloading package... 1.5 / 3.0 MB", or without the total when it is unknown (negative).
QString download_progress_text(qint64 received, qint64 total);

// ---- the import

// What an import ended with.
enum class ImportOutcome { Started, Imported, Opened, LoginRequired, Cancelled, Declined, Untrusted, Failed, Ignored };

class CatalogImporter : public QObject {
  Q_OBJECT
 public:
  // Asked before an unsigned package is imported; true imports it.
  using UnsignedPrompt = std::function<bool()>;

  CatalogImporter(services::LdvConfig config, services::AuthManager* auth, std::filesystem::path projects_root,
                  QObject* parent = nullptr);
  // Stops a running download and waits for its thread (which ends within about a second).
  ~CatalogImporter() override;

  // Parent of the message boxes.
  void set_message_parent(QWidget* parent) { message_parent_ = parent; }
  void set_unsigned_prompt(UnsignedPrompt prompt) { unsigned_prompt_ = std::move(prompt); }
  // Where the temporary "ldv_import_*" directories go (the system's temporary directory by default).
  void set_temp_root(std::filesystem::path root) { temp_root_ = std::move(root); }

  // Starts an import unless one runs (Started; `finished` follows), or finishes at once (opened,
  // sign-in, refusal).
  ImportOutcome request_import(const ImportLink& link);
  // The progress dialog's Cancel: stops the download; nothing it reports afterwards is acted on.
  void cancel();
  // Stops and waits, for the window's end.
  void shutdown();
  bool running() const { return running_; }

  // Imported versions of the configured site, for marking links.
  ImportedVersions imported() const;

 signals:
  void download_started();
  // A new text and bar (maximum 0: no known size).
  void progress_changed(const QString& text, qint64 value, qint64 maximum);
  // The import is over (close the progress dialog); comes before any message box of the outcome.
  void cleaned_up();
  void finished(ldv::ui::ImportOutcome outcome);
  void import_succeeded(const ldv::projects::Project& project);
  void open_project_requested(const ldv::projects::Project& project);
  void login_required();

 private:
  struct Download;
  void on_progress(quint64 ticket, qint64 received, qint64 total);
  void on_downloaded(quint64 ticket, const QString& path);
  void on_download_failed(quint64 ticket, const QString& text, bool untrusted);
  // The import itself (unpacking and checking a package of hundreds of megabytes) runs on a thread
  // of its own; its outcome comes back to finish_import on the GUI thread.
  void start_import(const std::filesystem::path& package, bool allow_unsigned);
  void finish_import(quint64 ticket, const std::filesystem::path& package, bool allow_unsigned,
                     std::shared_ptr<projects::Project> project, std::exception_ptr error);
  void join_import_thread();
  void clean_up();
  void end(ImportOutcome outcome);
  void record_import_in_background() const;

  services::LdvConfig config_;
  QPointer<services::AuthManager> auth_;
  std::filesystem::path projects_root_;
  std::filesystem::path temp_root_;
  QWidget* message_parent_ = nullptr;
  UnsignedPrompt unsigned_prompt_;

  bool running_ = false;
  quint64 ticket_ = 0;  // the current download's; reports of another are stale
  ImportLink link_;
  std::shared_ptr<Download> download_;
  QThread* import_thread_ = nullptr;
  // Cancelled downloads whose worker has not ended yet.
  std::vector<std::shared_ptr<Download>> draining_;
  qint64 shown_maximum_ = 0;
};

// The unsigned-package question as a warning box with Yes and No, No preselected.
bool ask_import_unsigned(QWidget* parent);

}  // namespace ldv::ui
