#include "desktop_app/projects/catalog_import.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <exception>
#include <system_error>

#include "desktop_app/services/auth_manager.h"
#include "desktop_app/services/site/site_api.h"
#include "desktop_app/ui/shell/message_box.h"
#include "project_system/packages.h"

namespace fs = std::filesystem;

namespace ldv::ui {
namespace {

constexpr const char* LOGIN_TITLE = "Login required";
constexpr const char* LOGIN_TEXT = "Please log in to import community projects.";
constexpr const char* UNTRUSTED_TITLE = "Untrusted package";
constexpr const char* UNTRUSTED_TEXT = "The package's signature does not validate. Refusing to import.";
constexpr const char* FAILED_TITLE = "Import failed";
constexpr const char* UNSIGNED_TEXT =
    "This community project does not include a cryptographic signature (legacy v1 format). Imported model files "
    "contain executable code that is loaded by Ludovane.\n\nOnly continue if you trust the author of this "
    "package.\n\nImport anyway?";

const QRegularExpression& slug_pattern() {
  static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9._-]{0,199}$"));
  return pattern;
}

const QRegularExpression& version_id_pattern() {
  static const QRegularExpression pattern(QStringLiteral("^[0-9]{1,18}$"));
  return pattern;
}

int default_port(const QString& scheme) {
  if (scheme == QLatin1String("https")) return 443;
  if (scheme == QLatin1String("http")) return 80;
  return -1;
}

QString trimmed_base(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return QString::fromStdString(url);
}

QString json_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_string()) return QString::fromStdString(it->get<std::string>()).trimmed();
  if (it->is_number_integer()) return QString::number(it->get<long long>());
  return {};
}

bool is_from(const projects::Project& project, const QString& site_base) {
  if (!project.is_inference_only() || !project.metadata.imported_from || !project.metadata.imported_from->is_object()) {
    return false;
  }
  return trimmed_base(json_text(*project.metadata.imported_from, "site_base_url").toStdString()) == site_base;
}

// The SHA-256 the site recorded when this version was published, lower-case; empty when none.
std::string recorded_sha256(const nlohmann::json& detail, const std::string& version_id) {
  const auto versions = detail.find("versions");
  if (versions == detail.end() || !versions->is_array()) return {};
  for (const auto& version : *versions) {
    if (!version.is_object()) continue;
    const auto id = version.find("id");
    if (id == version.end()) continue;
    const std::string text = id->is_number_integer() ? std::to_string(id->get<long long>())
                             : id->is_string()      ? id->get<std::string>()
                                                    : std::string();
    if (text != version_id) continue;
    const auto sha = version.find("sha256");
    if (sha == version.end() || !sha->is_string()) return {};
    return QString::fromStdString(sha->get<std::string>()).trimmed().toLower().toStdString();
  }
  return {};
}

std::string file_sha256(const fs::path& path) {
  QFile file(QString::fromStdString(path.string()));
  if (!file.open(QIODevice::ReadOnly)) throw RuntimeError("Cannot read the downloaded package " + path.string());
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!hash.addData(&file)) throw RuntimeError("Cannot read the downloaded package " + path.string());
  return hash.result().toHex().toStdString();
}

void remove_tree(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// Access token only: the import count is a courtesy to the site and is never retried.
class FixedToken : public services::TokenProvider {
 public:
  explicit FixedToken(std::string token) : token_(std::move(token)) {}
  std::string access_token() const override { return token_; }
  bool refresh() override { return false; }

 private:
  std::string token_;
};

}  // namespace

// ---------------------------------------------------------------- links and requests

std::optional<ImportLink> parse_import_link(const QUrl& url) {
  if (!url.isValid() || url.scheme().compare(QLatin1String("ldv"), Qt::CaseInsensitive) != 0) return std::nullopt;
  if (url.host() != QLatin1String("projects") || !url.userInfo().isEmpty() || url.port() != -1) return std::nullopt;
  const QStringList parts = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'));
  // "/{slug}/versions/{id}/import": a leading empty part, then exactly four.
  if (parts.size() != 5 || !parts[0].isEmpty()) return std::nullopt;
  if (parts[2] != QLatin1String("versions") || parts[4] != QLatin1String("import")) return std::nullopt;
  if (!slug_pattern().match(parts[1]).hasMatch() || !version_id_pattern().match(parts[3]).hasMatch()) {
    return std::nullopt;
  }
  return ImportLink{parts[1], parts[3]};
}

bool same_origin(const QUrl& url, const QUrl& site_base) {
  if (!url.isValid() || !site_base.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  return scheme == site_base.scheme().toLower() && default_port(scheme) != -1 &&
         url.host().compare(site_base.host(), Qt::CaseInsensitive) == 0 &&
         url.port(default_port(scheme)) == site_base.port(default_port(scheme));
}

NavigationDecision decide_navigation(const QUrl& url, NavigationKind kind, bool main_frame, const QUrl& page_url,
                                     const QUrl& site_base) {
  NavigationDecision decision;
  const QString scheme = url.scheme().toLower();
  const bool clicked_in_page = kind == NavigationKind::LinkClicked && main_frame;
  if (scheme == QLatin1String("ldv")) {
    // Only the user's click on a page of the site imports: never a script, a frame or another page.
    if (clicked_in_page && same_origin(page_url, site_base)) decision.import = parse_import_link(url);
    return decision;
  }
  if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
    if (clicked_in_page && !same_origin(url, site_base)) {
      decision.open_externally = url;
      return decision;
    }
    decision.accept = true;
    return decision;
  }
  decision.accept = scheme == QLatin1String("about") || scheme == QLatin1String("data") ||
                    scheme == QLatin1String("blob");
  return decision;
}

std::vector<std::pair<QByteArray, QByteArray>> site_request_headers(const QUrl& url, const QUrl& site_base,
                                                                    const std::string& access_token) {
  std::vector<std::pair<QByteArray, QByteArray>> headers;
  if (!same_origin(url, site_base)) return headers;
  headers.emplace_back("X-LDV-Desktop", "1");
  headers.emplace_back("Accept-Language", "en,en-US;q=0.9");
  if (!access_token.empty()) {
    headers.emplace_back("Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(access_token));
  }
  return headers;
}

ImportedVersions imported_versions(const std::vector<projects::Project>& projects, const std::string& site_base_url) {
  ImportedVersions imported;
  const QString site = trimmed_base(site_base_url);
  for (const auto& project : projects) {
    if (!is_from(project, site)) continue;
    const QString slug = json_text(*project.metadata.imported_from, "server_slug");
    const QString version = json_text(*project.metadata.imported_from, "server_version_id");
    if (!slug.isEmpty() && !version.isEmpty()) imported[slug].insert(version);
  }
  return imported;
}

std::optional<projects::Project> find_imported_project(const std::vector<projects::Project>& projects,
                                                       const std::string& site_base_url, const ImportLink& link) {
  const QString site = trimmed_base(site_base_url);
  for (const auto& project : projects) {
    if (!is_from(project, site)) continue;
    if (json_text(*project.metadata.imported_from, "server_slug") == link.slug &&
        json_text(*project.metadata.imported_from, "server_version_id") == link.version_id) {
      return project;
    }
  }
  return std::nullopt;
}

QString marking_script(const ImportedVersions& imported) {
  if (imported.empty()) return {};
  QJsonObject map;
  for (const auto& [slug, versions] : imported) {
    QJsonArray ids;
    for (const QString& id : versions) ids.append(id);
    map.insert(slug, ids);
  }
  const QString json = QString::fromUtf8(QJsonDocument(map).toJson(QJsonDocument::Compact));
  // The address is taken apart by hand: the engine's URL parser does not split hosts of custom
  // schemes the same way in every version.
  return QStringLiteral(R"JS((function (imported) {
  var prefix = 'ldv://projects/';
  var links = document.getElementsByTagName('a');
  var marked = 0;
  for (var i = 0; i < links.length; ++i) {
    var link = links[i];
    var href = link.href || '';
    if (href.indexOf(prefix) !== 0 || href.indexOf('/import') < 0) continue;
    try {
      var parts = href.substring(prefix.length).split(/[?#]/)[0].split('/');
      if (parts.length !== 4 || parts[1] !== 'versions' || parts[3] !== 'import') continue;
      var slug = decodeURIComponent(parts[0]);
      var version = decodeURIComponent(parts[2]);
      if (!Object.prototype.hasOwnProperty.call(imported, slug) || imported[slug].indexOf(version) < 0) continue;
      link.textContent = 'Open in App';
      link.title = 'Open the already imported local project';
      link.setAttribute('data-ldv-imported', '1');
      ++marked;
    } catch (e) {
    }
  }
  return marked;
})(%1))JS")
      .arg(json);
}

QString download_progress_text(qint64 received, qint64 total) {
  const auto mb = [](qint64 bytes) { return QString::number(static_cast<double>(bytes) / 1048576.0, 'f', 1); };
  if (total > 0) return QStringLiteral("Downloading package... %1 / %2 MB").arg(mb(received), mb(total));
  return QStringLiteral("Downloading package... %1 MB").arg(mb(received));
}

bool ask_import_unsigned(QWidget* parent) {
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Unsigned package"), QString::fromUtf8(UNSIGNED_TEXT),
                  QMessageBox::Yes | QMessageBox::No, parent);
  box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

// ---------------------------------------------------------------- the import

struct CatalogImporter::Download {
  QThread* thread = nullptr;
  std::atomic<bool> stop{false};
  fs::path temp_dir;
};

CatalogImporter::CatalogImporter(services::LdvConfig config, services::AuthManager* auth, fs::path projects_root,
                                 QObject* parent)
    : QObject(parent),
      config_(std::move(config)),
      auth_(auth),
      projects_root_(std::move(projects_root)),
      temp_root_(QDir::tempPath().toStdString()) {}

CatalogImporter::~CatalogImporter() { shutdown(); }

void CatalogImporter::shutdown() {
  ++ticket_;
  // An import under way finishes (it cannot be cut halfway without leaving a partial project);
  // its report is then stale and dropped.
  join_import_thread();
  std::vector<std::shared_ptr<Download>> downloads = std::move(draining_);
  draining_.clear();
  if (download_) downloads.push_back(std::move(download_));
  for (const auto& download : downloads) download->stop = true;
  for (const auto& download : downloads) {
    if (download->thread) {
      download->thread->wait();
      delete download->thread;
      download->thread = nullptr;
    }
    remove_tree(download->temp_dir);
  }
  running_ = false;
}

ImportedVersions CatalogImporter::imported() const {
  try {
    return imported_versions(projects::list_projects(projects_root_), config_.site_base_url);
  } catch (const std::exception&) {
    return {};
  }
}

ImportOutcome CatalogImporter::request_import(const ImportLink& link) {
  if (running_) return ImportOutcome::Ignored;
  std::vector<projects::Project> listed;
  try {
    listed = projects::list_projects(projects_root_);
  } catch (const std::exception&) {
    listed.clear();
  }
  if (auto existing = find_imported_project(listed, config_.site_base_url, link)) {
    emit open_project_requested(*existing);
    emit finished(ImportOutcome::Opened);
    return ImportOutcome::Opened;
  }
  if (!auth_ || !auth_->is_authenticated()) {
    show_warning(message_parent_, LOGIN_TITLE, LOGIN_TEXT);
    emit login_required();
    emit finished(ImportOutcome::LoginRequired);
    return ImportOutcome::LoginRequired;
  }

  QTemporaryDir temp(QString::fromStdString((temp_root_ / "ldv_import_XXXXXX").string()));
  if (!temp.isValid()) {
    show_critical(message_parent_, FAILED_TITLE, QStringLiteral("Cannot create a temporary directory: %1").arg(temp.errorString()));
    emit finished(ImportOutcome::Failed);
    return ImportOutcome::Failed;
  }
  temp.setAutoRemove(false);

  running_ = true;
  link_ = link;
  shown_maximum_ = 0;
  const quint64 ticket = ++ticket_;
  auto download = std::make_shared<Download>();
  download->temp_dir = temp.path().toStdString();
  download_ = download;

  const fs::path destination = download->temp_dir / (link.slug.toStdString() + projects::LDVA_PACKAGE_EXT);
  services::TokenProvider* tokens = auth_.data();
  download->thread = QThread::create([this, download, destination, tokens, ticket, config = config_,
                                      slug = link.slug.toStdString(), version = link.version_id.toStdString()] {
    const auto fail = [&](const QString& text, bool untrusted) {
      QMetaObject::invokeMethod(this, [this, ticket, text, untrusted] { on_download_failed(ticket, text, untrusted); },
                                Qt::QueuedConnection);
    };
    try {
      const services::SiteApi api(config);
      const std::string expected = recorded_sha256(api.fetch_project_detail(slug), version);
      if (expected.empty()) {
        fail(QStringLiteral("The site has no recorded checksum for version %1 of '%2'.")
                 .arg(QString::fromStdString(version), QString::fromStdString(slug)),
             true);
        return;
      }
      if (download->stop) return;
      api.download_package(
          slug, version, destination, tokens,
          [this, ticket](std::uint64_t received, std::int64_t total) {
            QMetaObject::invokeMethod(
                this, [this, ticket, received, total] { on_progress(ticket, static_cast<qint64>(received), total); },
                Qt::QueuedConnection);
          },
          &download->stop);
      const std::string actual = file_sha256(destination);
      if (actual != expected) {
        std::error_code ignored;
        fs::remove(destination, ignored);
        fail(QStringLiteral("The downloaded package does not match the one published (SHA-256 %1, recorded %2).")
                 .arg(QString::fromStdString(actual), QString::fromStdString(expected)),
             true);
        return;
      }
      const QString path = QString::fromStdString(destination.string());
      QMetaObject::invokeMethod(this, [this, ticket, path] { on_downloaded(ticket, path); }, Qt::QueuedConnection);
    } catch (const std::exception& error) {
      fail(QString::fromUtf8(error.what()), false);
    }
  });
  emit download_started();
  emit progress_changed(QStringLiteral("Downloading package..."), 0, 0);
  download->thread->start();
  return ImportOutcome::Started;
}

void CatalogImporter::cancel() {
  if (!download_ || !download_->thread) return;  // nothing downloading (or already importing)
  ++ticket_;
  std::shared_ptr<Download> download = std::move(download_);
  download->stop = true;
  // The worker may still touch its directory until it ends: remove it then.
  QThread* thread = download->thread;
  connect(thread, &QThread::finished, thread, [download] {
    remove_tree(download->temp_dir);
    download->thread->deleteLater();
    download->thread = nullptr;
  });
  draining_.push_back(download);
  connect(thread, &QThread::finished, this, [this, download] { std::erase(draining_, download); });
  emit cleaned_up();
  end(ImportOutcome::Cancelled);
}

void CatalogImporter::on_progress(quint64 ticket, qint64 received, qint64 total) {
  if (ticket != ticket_) return;
  qint64 value = received;
  qint64 maximum = total > 0 ? total : 0;
  if (total <= 0) value = 0;
  shown_maximum_ = maximum;
  emit progress_changed(download_progress_text(received, total), value, maximum);
}

void CatalogImporter::on_download_failed(quint64 ticket, const QString& text, bool untrusted) {
  if (ticket != ticket_) return;
  clean_up();
  if (untrusted) {
    show_critical(message_parent_, UNTRUSTED_TITLE, QString::fromUtf8(UNTRUSTED_TEXT) + "\n\n" + text);
    end(ImportOutcome::Untrusted);
  } else if (text.contains(QLatin1String("401")) || text.contains(QLatin1String("unauthorized"), Qt::CaseInsensitive)) {
    show_warning(message_parent_, LOGIN_TITLE, LOGIN_TEXT);
    emit login_required();
    end(ImportOutcome::LoginRequired);
  } else {
    show_critical(message_parent_, FAILED_TITLE, text);
    end(ImportOutcome::Failed);
  }
}

void CatalogImporter::on_downloaded(quint64 ticket, const QString& path) {
  if (ticket != ticket_) return;
  // The worker is done: joining is immediate, and Cancel no longer applies.
  if (download_ && download_->thread) {
    download_->thread->wait();
    delete download_->thread;
    download_->thread = nullptr;
  }
  emit progress_changed(QStringLiteral("Importing project..."), shown_maximum_, shown_maximum_);
  start_import(path.toStdString(), false);
}

void CatalogImporter::start_import(const fs::path& package, bool allow_unsigned) {
  const quint64 ticket = ticket_;
  import_thread_ = QThread::create([this, ticket, package, allow_unsigned, root = projects_root_] {
    std::shared_ptr<projects::Project> project;
    std::exception_ptr error;
    try {
      project = std::make_shared<projects::Project>(projects::import_project(root, package, allow_unsigned));
    } catch (...) {
      error = std::current_exception();
    }
    QMetaObject::invokeMethod(
        this, [this, ticket, package, allow_unsigned, project, error] {
          finish_import(ticket, package, allow_unsigned, project, error);
        },
        Qt::QueuedConnection);
  });
  import_thread_->setObjectName("CatalogImport");
  import_thread_->start();
}

void CatalogImporter::join_import_thread() {
  if (!import_thread_) return;
  import_thread_->wait();
  delete import_thread_;
  import_thread_ = nullptr;
}

void CatalogImporter::finish_import(quint64 ticket, const fs::path& package, bool allow_unsigned,
                                    std::shared_ptr<projects::Project> imported, std::exception_ptr error) {
  join_import_thread();
  if (ticket != ticket_) return;
  try {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const projects::UnsignedPackageError&) {
        if (allow_unsigned) throw;
        const bool yes = unsigned_prompt_ ? unsigned_prompt_() : ask_import_unsigned(message_parent_);
        if (!yes) throw;
        start_import(package, true);
        return;
      }
    }
    projects::Project project = *imported;
    Json record = project.metadata.imported_from && project.metadata.imported_from->is_object()
                      ? *project.metadata.imported_from
                      : Json::object();
    record["server_slug"] = link_.slug.toStdString();
    record["server_version_id"] = link_.version_id.toStdString();
    record["site_base_url"] = config_.site_base_url;
    project = projects::set_imported_from(project, record);
    record_import_in_background();
    clean_up();
    show_information(message_parent_, QStringLiteral("Import complete"),
                     QStringLiteral("'%1' was imported and is now available under Imported projects.")
                         .arg(QString::fromStdString(project.metadata.name)));
    emit import_succeeded(project);
    end(ImportOutcome::Imported);
  } catch (const projects::InvalidPackageSignatureError& error) {
    clean_up();
    show_critical(message_parent_, UNTRUSTED_TITLE,
                  QString::fromUtf8(UNTRUSTED_TEXT) + "\n\n" + QString::fromUtf8(error.what()));
    end(ImportOutcome::Untrusted);
  } catch (const projects::UnsignedPackageError&) {
    clean_up();
    end(ImportOutcome::Declined);
  } catch (const std::exception& error) {
    clean_up();
    show_critical(message_parent_, FAILED_TITLE, QString::fromUtf8(error.what()));
    end(ImportOutcome::Failed);
  }
}

void CatalogImporter::record_import_in_background() const {
  // The site's import count: off the GUI thread, with the token held now; failures are ignored.
  auto* thread = QThread::create([config = config_, slug = link_.slug.toStdString(),
                                  version = link_.version_id.toStdString(),
                                  token = auth_ ? auth_->access_token() : std::string()] {
    try {
      FixedToken tokens(token);
      services::SiteApi(config).record_project_import(slug, version, tokens);
    } catch (const std::exception&) {
    }
  });
  connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  thread->start();
}

void CatalogImporter::clean_up() {
  ++ticket_;
  if (download_) {
    std::shared_ptr<Download> download = std::move(download_);
    if (download->thread) {  // failure reports come last from the worker: it is ending
      download->stop = true;
      download->thread->wait();
      delete download->thread;
      download->thread = nullptr;
    }
    remove_tree(download->temp_dir);
  }
  emit cleaned_up();
}

void CatalogImporter::end(ImportOutcome outcome) {
  running_ = false;
  emit finished(outcome);
}

}  // namespace ldv::ui
