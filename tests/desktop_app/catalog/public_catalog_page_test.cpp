// The Public Projects page with the real web engine (offscreen) on the site double's catalog:
// headers per host, marking of imported versions, imports by the user (Enter on a link), scripts that cannot
// import, and the status texts.
#include "desktop_app/projects/public_catalog_page.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWindow>

#include <filesystem>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "common/json.h"
#include "desktop_app/services/auth_manager.h"
#include "desktop_app/services/credential_store.h"
#include "desktop_app/services/token_store.h"
#include "project_system/signing.h"
#include "project_system/zip_archive.h"
#include "tests/desktop_app/shell_test_support.h"
#include "tests/support/site_double/site_double.h"

namespace fs = std::filesystem;

namespace ldv::ui {
namespace {

std::string sha256_hex(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

std::string noise(std::size_t size) {
  std::mt19937 gen(11);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// A small signed package as the publishing side writes it.
void write_signed_package(const fs::path& path, const std::string& slug, const projects::SigningIdentity& signer) {
  Json descriptor = Json{{"ldva_package_schema_version", 2}, {"package_type", "inference"}, {"name", slug},
                         {"slug", slug}, {"model_version", "v1"}, {"description", ""},
                         {"created_at", "2026-01-02T03:04:05Z"}, {"exported_at", "2026-01-03T03:04:05Z"},
                         {"trained_models", Json::array({"m"})},
                         {"signing", Json{{"algorithm", "ed25519"}, {"public_key", signer.public_key_b64()}}}};
  std::vector<projects::ZipMember> members = {{"package.json", to_pretty_json(descriptor), std::nullopt},
                                              {"trained_models/m/model.pt", noise(2048), std::nullopt}};
  Json files = Json::array();
  for (const auto& m : members) files.push_back(Json{{"path", m.name}, {"sha256", sha256_hex(m.data)}});
  const std::string manifest = to_canonical_ascii_json(Json{{"files", files}, {"model_version", "v1"}, {"slug", slug}});
  members.push_back({"manifest.json", manifest, std::nullopt});
  members.push_back({"manifest.sig", signer.sign(manifest), std::nullopt});
  projects::write_zip(path, members, 1767225600);
}

class PublicCatalogPageTest : public testing::Test {
 protected:
  QTemporaryDir dir;
  fs::path scratch;
  test::ProjectsRoot root;
  std::unique_ptr<site_double::SiteDouble> site;
  services::MemoryCredentialStore keyring;
  std::unique_ptr<services::AuthManager> auth;
  std::unique_ptr<PublicWebCatalogPage> page;
  test::MessageRecorder messages;
  std::string access_token;
  std::vector<QUrl> opened_externally;

  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    scratch = dir.path().toStdString();
    site_double::SiteOptions options;
    options.data_dir = scratch / "site";
    fs::create_directories(options.data_dir);
    site = std::make_unique<site_double::SiteDouble>(options);
    site->start();
    const auto [access, refresh] = site->issue_tokens("alice");
    access_token = access;
    QSettings settings(QString::fromStdString((scratch / "settings.ini").string()), QSettings::IniFormat);
    auto store = services::make_token_store(std::make_unique<services::MemoryCredentialStore>(keyring), settings,
                                            "ldv-test.invalid", site->base_url());
    store->save(services::StoredTokens{access, refresh, "alice", site->base_url()});
    auth = std::make_unique<services::AuthManager>(services::LdvConfig{"local", site->base_url()}, nullptr,
                                                   std::move(store));
    auth->set_browser_opener([](const std::string&) { return true; });
  }

  void TearDown() override {
    page.reset();
    auth.reset();
    site.reset();
  }

  std::pair<std::string, std::string> publish(const std::string& title) {
    const fs::path file = scratch / (title + ".ldvp");
    write_signed_package(file, title, projects::SigningIdentity::generate());
    return site->add_project(title, "bob", file);
  }

  // Builds the page (which loads the catalog at once) and waits for the first finished load.
  bool open_page() {
    page = std::make_unique<PublicWebCatalogPage>(services::LdvConfig{"local", site->base_url()}, auth.get(),
                                                  root.path());
    page->importer()->set_temp_root(scratch);
    page->set_external_opener([this](const QUrl& url) { opened_externally.push_back(url); });
    page->resize(1000, 800);
    page->show();
    return wait_ready();
  }

  bool wait_ready(bool expected_ok = true) {
    QSignalSpy ready(page.get(), &PublicWebCatalogPage::page_ready);
    if (!ready.wait(20000)) return false;
    return ready.first().first().toBool() == expected_ok;
  }

  QVariant run_js(const QString& script) {
    std::optional<QVariant> result;
    page->view()->page()->runJavaScript(script, [&](const QVariant& v) { result = v; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 10000));
    return result.value_or(QVariant());
  }

  // Every import link: href, text, title, marker, and its centre in the view.
  QJsonArray links() {
    const QVariant json = run_js(R"JS(JSON.stringify(Array.from(document.querySelectorAll('a.import')).map(a => {
      const r = a.getBoundingClientRect();
      return {href: a.href, text: a.textContent, title: a.title, marked: a.getAttribute('data-ldv-imported') || '',
              x: r.left + r.width / 2, y: r.top + r.height / 2};
    })))JS");
    return QJsonDocument::fromJson(json.toString().toUtf8()).array();
  }

  QJsonObject link_to(const std::string& slug, const std::string& version) {
    const QString href = QString::fromStdString("ldv://projects/" + slug + "/versions/" + version + "/import");
    for (const auto& value : links()) {
      if (value.toObject()["href"].toString() == href) return value.toObject();
    }
    ADD_FAILURE() << "no link " << href.toStdString() << " on " << page->view()->url().toString().toStdString() << ": "
                << QJsonDocument(links()).toJson().toStdString();
    return {};
  }

  // The user activates the link: it gets the keyboard focus and the user presses Enter in the view.
  void activate(const QJsonObject& link) {
    run_js(QStringLiteral("document.querySelector('a[href=\"%1\"]').focus();").arg(link["href"].toString()));
    QWidget* target = page->view()->focusProxy() ? page->view()->focusProxy() : page->view();
    target->setFocus();
    QTest::keyClick(target, Qt::Key_Return);
  }
};

TEST_F(PublicCatalogPageTest, SiteHeadersOnlyToTheSiteAndImportedVersionsMarked) {
  const auto [kart, kart_version] = publish("kart");
  const auto [drift, drift_version] = publish("drift");
  root.set_imported_from(root.create_inference_only("Kart local"),
                         Json{{"original_slug", "drift"}, {"server_slug", kart}, {"server_version_id", kart_version},
                              {"site_base_url", site->base_url()}});
  ASSERT_TRUE(open_page());
  EXPECT_EQ(page->status_label()->text(), "");

  const QJsonObject marked = link_to(kart, kart_version);
  EXPECT_EQ(marked["text"].toString(), "Open in App");
  EXPECT_EQ(marked["title"].toString(), "Open the already imported local project");
  EXPECT_EQ(marked["marked"].toString(), "1");
  // original_slug is the package's own claim: it marks nothing.
  EXPECT_EQ(link_to(drift, drift_version)["text"].toString(), "Import");

  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (const auto& r : site->request_log()) {
          if (r.listener == "preview") return true;
        }
        return false;
      },
      10000));
  bool saw_catalog = false;
  for (const auto& r : site->request_log()) {
    if (r.listener == "preview") {
      EXPECT_FALSE(r.headers.count("x-ldv-desktop")) << r.path;
      EXPECT_FALSE(r.headers.count("authorization")) << r.path;
    } else if (r.path == "/projects/") {
      saw_catalog = true;
      EXPECT_EQ(r.query, "client=desktop");
      EXPECT_EQ(r.headers.at("x-ldv-desktop"), "1");
      EXPECT_EQ(r.headers.at("accept-language"), "en,en-US;q=0.9");
      EXPECT_EQ(r.headers.at("authorization"), "Bearer " + access_token);
    }
  }
  EXPECT_TRUE(saw_catalog);
}

TEST_F(PublicCatalogPageTest, ActivatingALinkImportsAndTheImportedLinkOpensTheLocalCopy) {
  const auto [kart, version] = publish("kart");
  ASSERT_TRUE(open_page());
  const std::string download = "/api/projects/" + kart + "/versions/" + version + "/download/";

  std::vector<projects::Project> imported;
  QObject::connect(page.get(), &PublicWebCatalogPage::import_succeeded,
                   [&](const projects::Project& p) { imported.push_back(p); });
  const QJsonObject first = link_to(kart, version);
  activate(first);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !imported.empty(); }, 20000))
      << QJsonDocument(first).toJson().toStdString() << " messages: " << messages.messages.size()
      << (messages.messages.empty() ? "" : messages.messages[0].text.toStdString()) << " url "
      << page->view()->url().toString().toStdString() << " status " << page->status_label()->text().toStdString();
  EXPECT_EQ(site->count_requests("GET", download), 1);
  EXPECT_EQ(page->progress_dialog(), nullptr);
  ASSERT_FALSE(messages.messages.empty());
  EXPECT_EQ(messages.messages.back().title, "Import complete");

  page->load_catalog();
  ASSERT_TRUE(wait_ready());
  const QJsonObject link = link_to(kart, version);
  EXPECT_EQ(link["text"].toString(), "Open in App");
  std::vector<projects::Project> opened;
  QObject::connect(page.get(), &PublicWebCatalogPage::open_project_requested,
                   [&](const projects::Project& p) { opened.push_back(p); });
  activate(link);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.empty(); }, 10000));
  EXPECT_EQ(opened[0].root, imported[0].root);
  EXPECT_EQ(site->count_requests("GET", download), 1);
}

TEST_F(PublicCatalogPageTest, ScriptsCannotStartAnImport) {
  const auto [kart, version] = publish("kart");
  ASSERT_TRUE(open_page());
  const std::string download = "/api/projects/" + kart + "/versions/" + version + "/download/";
  // A script on the page cannot start an import, not even on the site's own page (no click, no key).
  run_js(QString::fromStdString("location.href = 'ldv://projects/" + kart + "/versions/" + version + "/import';"));
  QTest::qWait(500);
  EXPECT_EQ(site->count_requests("GET", download), 0);
  EXPECT_FALSE(page->importer()->running());

  EXPECT_TRUE(messages.messages.empty());
  EXPECT_NE(page->status_label()->text(), "Could not load page");
}

TEST_F(PublicCatalogPageTest, StoppedSiteShowsCouldNotLoadPage) {
  ASSERT_TRUE(open_page());
  site->stop();
  page->load_catalog();
  ASSERT_TRUE(wait_ready(false));
  EXPECT_EQ(page->status_label()->text(), "Could not load page");
}

}  // namespace
}  // namespace ldv::ui
