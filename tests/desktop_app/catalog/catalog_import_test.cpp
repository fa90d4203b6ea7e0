// Importing from the public catalog: the link, navigation and header rules as tables, and the
// importer against the site double on 127.0.0.1 with real packages (signed, altered, re-signed,
// unsigned, unsafe) and a real token store in memory.
#include "desktop_app/projects/catalog_import.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/json.h"
#include "desktop_app/services/auth_manager.h"
#include "desktop_app/services/credential_store.h"
#include "desktop_app/services/token_store.h"
#include "project_system/packages.h"
#include "project_system/signing.h"
#include "project_system/zip_archive.h"
#include "tests/desktop_app/shell_test_support.h"
#include "tests/support/site_double/site_double.h"

namespace fs = std::filesystem;

namespace ldv::ui {
namespace {

const QUrl SITE("http://127.0.0.1:8000");

// ---------------------------------------------------------------- rules

TEST(CatalogLinks, ImportLinksAreExactlyTheImportAddress) {
  struct Case {
    const char* url;
    std::optional<ImportLink> expected;
  };
  const Case cases[] = {
      {"ldv://projects/kart-ai/versions/3/import", ImportLink{"kart-ai", "3"}},
      {"ldv://projects/kart_ai.v2/versions/12/import?from=list", ImportLink{"kart_ai.v2", "12"}},
      {"ldv://projects/x/versions/3/details", std::nullopt},
      {"ldv://projects/x/versions/3/import/more", std::nullopt},
      {"ldv://projects/x/versions/three/import", std::nullopt},
      {"ldv://projects/x/builds/3/import", std::nullopt},
      {"ldv://projects/../versions/3/import", std::nullopt},
      {"ldv://projects/%2E%2E/versions/3/import", std::nullopt},
      {"ldv://projects/a%2Fb/versions/3/import", std::nullopt},
      {"ldv://projects/.hidden/versions/3/import", std::nullopt},
      {"ldv://projects//versions/3/import", std::nullopt},
      {"ldv://other/x/versions/3/import", std::nullopt},
      {"ldv://user@projects/x/versions/3/import", std::nullopt},
      {"ldv://projects:99/x/versions/3/import", std::nullopt},
      {"http://projects/x/versions/3/import", std::nullopt},
      {"ldv:projects/x/versions/3/import", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_import_link(QUrl(c.url)), c.expected) << c.url;
  }
}

TEST(CatalogLinks, NavigationFilter) {
  const QUrl on_site("http://127.0.0.1:8000/projects/?client=desktop");
  const QUrl elsewhere("https://example.org/page");
  const QUrl import_link("ldv://projects/kart/versions/3/import");
  using K = NavigationKind;
  struct Case {
    const char* name;
    QUrl url;
    K kind;
    bool main_frame;
    QUrl page;
    bool accept;
    bool imports;
    bool external;
  };
  const Case cases[] = {
      {"clicked on the site", import_link, K::LinkClicked, true, on_site, false, true, false},
      {"started by a script", import_link, K::Other, true, on_site, false, false, false},
      {"in a frame", import_link, K::LinkClicked, false, on_site, false, false, false},
      {"on a foreign page", import_link, K::LinkClicked, true, elsewhere, false, false, false},
      {"same host, other port", import_link, K::LinkClicked, true, QUrl("http://127.0.0.1:8001/projects/"), false,
       false, false},
      {"details action", QUrl("ldv://projects/x/versions/3/details"), K::LinkClicked, true, on_site, false, false,
       false},
      {"malformed", QUrl("ldv://projects/x/versions/"), K::LinkClicked, true, on_site, false, false, false},
      {"site page", QUrl("http://127.0.0.1:8000/projects/kart/"), K::LinkClicked, true, on_site, true, false, false},
      {"other host clicked", elsewhere, K::LinkClicked, true, on_site, false, false, true},
      {"other host in a frame", elsewhere, K::LinkClicked, false, on_site, true, false, false},
      {"other host redirect", elsewhere, K::Other, true, on_site, true, false, false},
      {"file", QUrl("file:///etc/passwd"), K::LinkClicked, true, on_site, false, false, false},
      {"mailto", QUrl("mailto:a@b.c"), K::LinkClicked, true, on_site, false, false, false},
      {"about:blank", QUrl("about:blank"), K::Other, true, on_site, true, false, false},
  };
  for (const auto& c : cases) {
    const NavigationDecision d = decide_navigation(c.url, c.kind, c.main_frame, c.page, SITE);
    EXPECT_EQ(d.accept, c.accept) << c.name;
    EXPECT_EQ(d.import.has_value(), c.imports) << c.name;
    EXPECT_EQ(d.open_externally.has_value(), c.external) << c.name;
    if (c.imports && d.import) EXPECT_EQ(*d.import, (ImportLink{"kart", "3"})) << c.name;
    if (c.external && d.open_externally) EXPECT_EQ(*d.open_externally, c.url) << c.name;
  }
}

TEST(CatalogLinks, HeadersOnlyForTheSite) {
  struct Case {
    const char* url;
    const char* token;
    std::vector<std::pair<QByteArray, QByteArray>> expected;
  };
  const std::vector<std::pair<QByteArray, QByteArray>> signed_in = {
      {"X-LDV-Desktop", "1"}, {"Accept-Language", "en,en-US;q=0.9"}, {"Authorization", "Bearer tok"}};
  const std::vector<std::pair<QByteArray, QByteArray>> signed_out = {{"X-LDV-Desktop", "1"},
                                                                     {"Accept-Language", "en,en-US;q=0.9"}};
  const Case cases[] = {
      {"http://127.0.0.1:8000/projects/?client=desktop", "tok", signed_in},
      {"http://127.0.0.1:8000/static/app.js", "", signed_out},
      {"http://127.0.0.1:8001/previews/kart.png", "tok", {}},
      {"http://localhost:8000/projects/", "tok", {}},
      {"https://127.0.0.1:8000/projects/", "tok", {}},
      {"http://127.0.0.1/projects/", "tok", {}},
      {"http://127.0.0.1:8000.evil.example/", "tok", {}},
      {"ws://127.0.0.1:8000/socket", "tok", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(site_request_headers(QUrl(c.url), SITE, c.token), c.expected) << c.url;
  // Default ports count as the same origin.
  EXPECT_EQ(site_request_headers(QUrl("https://site.example:443/x"), QUrl("https://site.example"), "t").size(), 3u);
}

TEST(CatalogLinks, ImportedVersionsComeFromServerSlugAndVersionOfThisSite) {
  test::ProjectsRoot root;
  const std::string site = "http://127.0.0.1:8000";
  auto imported = [&](const std::string& name, const Json& from) {
    return root.set_imported_from(root.create_inference_only(name), from);
  };
  imported("A", Json{{"original_slug", "kart"}, {"server_slug", "kart"}, {"server_version_id", "3"},
                     {"site_base_url", site + "/"}});
  imported("B", Json{{"original_slug", "race"}, {"server_slug", "kart"}, {"server_version_id", 5},
                     {"site_base_url", site}});
  imported("C", Json{{"original_slug", "drift"}, {"site_base_url", site}});  // a package's own claim only
  imported("D", Json{{"server_slug", "drift"}, {"server_version_id", "1"}, {"site_base_url", "https://other.example"}});
  projects::Project full = root.set_imported_from(root.create("E"), Json{{"server_slug", "full"},
                                                                         {"server_version_id", "1"},
                                                                         {"site_base_url", site}});
  (void)full;
  const auto listed = projects::list_projects(root.path());
  EXPECT_EQ(imported_versions(listed, site), (ImportedVersions{{"kart", {"3", "5"}}}));
  EXPECT_EQ(find_imported_project(listed, site, {"kart", "5"})->metadata.name, "B");
  EXPECT_FALSE(find_imported_project(listed, site, {"kart", "4"}));
  EXPECT_FALSE(find_imported_project(listed, site, {"race", "5"}));
  EXPECT_FALSE(find_imported_project(listed, site, {"drift", "1"}));

  EXPECT_TRUE(marking_script({}).isEmpty());
  const QString script = marking_script({{"kart", {"3"}}, {"it's \"q\"", {"1"}}});
  EXPECT_TRUE(script.contains(R"({"it's \"q\"":["1"],"kart":["3"]})")) << script.toStdString();
}

TEST(CatalogLinks, ProgressTexts) {
  EXPECT_EQ(download_progress_text(1572864, 3145728), "Downloading package... 1.5 / 3.0 MB");
  EXPECT_EQ(download_progress_text(0, -1), "Downloading package... 0.0 MB");
  EXPECT_EQ(download_progress_text(104857, 0), "Downloading package... 0.1 MB");
}

// ---------------------------------------------------------------- packages

std::string sha256_hex(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

struct PackageSpec {
  std::string slug = "kart-ai";
  std::string name = "Kart AI";
  std::optional<projects::SigningIdentity> signer;
  std::size_t model_bytes = 4096;
  std::string model_member = "trained_models/best/model.pt";
  bool alter_after_signing = false;
};

// A package as the publishing side writes it (schema 2 when signed, else 1).
fs::path write_package(const fs::path& path, const PackageSpec& spec) {
  Json descriptor = Json::object();
  descriptor["ldva_package_schema_version"] = spec.signer ? 2 : 1;
  descriptor["package_type"] = "inference";
  descriptor["name"] = spec.name;
  descriptor["slug"] = spec.slug;
  descriptor["model_version"] = "v1";
  descriptor["description"] = "";
  descriptor["created_at"] = "2026-01-02T03:04:05Z";
  descriptor["exported_at"] = "2026-01-03T03:04:05Z";
  descriptor["trained_models"] = Json::array({"best"});
  if (spec.signer) descriptor["signing"] = Json{{"algorithm", "ed25519"}, {"public_key", spec.signer->public_key_b64()}};
  std::vector<projects::ZipMember> members = {
      {"package.json", to_pretty_json(descriptor), std::nullopt},
      {spec.model_member, random_bytes(spec.model_bytes, 7), std::nullopt},
  };
  if (spec.signer) {
    Json files = Json::array();
    for (const auto& m : members) files.push_back(Json{{"path", m.name}, {"sha256", sha256_hex(m.data)}});
    const std::string manifest = to_canonical_ascii_json(Json{{"files", files}, {"model_version", "v1"}, {"slug", spec.slug}});
    members.push_back({"manifest.json", manifest, std::nullopt});
    members.push_back({"manifest.sig", spec.signer->sign(manifest), std::nullopt});
  }
  if (spec.alter_after_signing) members[1].data[100] ^= 0x5A;
  projects::write_zip(path, members, 1767225600);
  return path;
}

// ---------------------------------------------------------------- the importer

class CatalogImportTest : public testing::Test {
 protected:
  QTemporaryDir dir;
  fs::path scratch;
  fs::path temp_root;
  test::ProjectsRoot root;
  std::unique_ptr<site_double::SiteDouble> site;
  services::MemoryCredentialStore keyring;
  std::unique_ptr<services::AuthManager> auth;
  std::unique_ptr<CatalogImporter> importer;
  std::vector<std::string> browser_opened;
  projects::SigningIdentity author = projects::SigningIdentity::generate();

  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    scratch = dir.path().toStdString();
    temp_root = scratch / "tmp";
    fs::create_directories(temp_root);
    site_double::SiteOptions options;
    options.data_dir = scratch / "site";
    fs::create_directories(options.data_dir);
    site = std::make_unique<site_double::SiteDouble>(options);
    site->start();
  }

  void TearDown() override {
    importer.reset();
    auth.reset();
    site.reset();
  }

  services::LdvConfig config() const { return services::LdvConfig{"local", site->base_url()}; }

  void make_importer(const services::StoredTokens& tokens) {
    QSettings settings(QString::fromStdString((scratch / "settings.ini").string()), QSettings::IniFormat);
    auto store = services::make_token_store(std::make_unique<services::MemoryCredentialStore>(keyring), settings,
                                            "ldv-test.invalid", site->base_url());
    if (tokens.is_authenticated()) store->save(tokens);
    auth = std::make_unique<services::AuthManager>(config(), nullptr, std::move(store));
    auth->set_browser_opener([this](const std::string& url) {
      browser_opened.push_back(url);
      return true;
    });
    importer = std::make_unique<CatalogImporter>(config(), auth.get(), root.path());
    importer->set_temp_root(temp_root);
    importer->set_unsigned_prompt([this] {
      ++prompts;
      return prompt_answer;
    });
  }

  void sign_in() {
    const auto [access, refresh] = site->issue_tokens("alice");
    make_importer(services::StoredTokens{access, refresh, "alice", site->base_url()});
  }

  // Publishes a package on the double; returns the import link.
  ImportLink publish(const PackageSpec& spec) {
    const fs::path file = write_package(scratch / ("seed-" + std::to_string(++seeded) + ".ldvp"), spec);
    const auto [slug, version] = site->add_project(spec.name, "bob", file);
    return ImportLink{QString::fromStdString(slug), QString::fromStdString(version)};
  }

  ImportOutcome run(const ImportLink& link, int timeout_ms = 20000) {
    std::optional<ImportOutcome> outcome;
    const auto connection =
        QObject::connect(importer.get(), &CatalogImporter::finished, [&](ImportOutcome o) { outcome = o; });
    importer->request_import(link);
    const bool done = QTest::qWaitFor([&] { return outcome.has_value(); }, timeout_ms);
    QObject::disconnect(connection);
    EXPECT_TRUE(done) << "the import did not finish";
    return outcome.value_or(ImportOutcome::Ignored);
  }

  std::size_t project_count() const {
    if (!fs::exists(root.path())) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()));
  }
  bool temp_root_empty() const { return fs::is_empty(temp_root); }
  std::string downloads_path(const ImportLink& link) const {
    return "/api/projects/" + link.slug.toStdString() + "/versions/" + link.version_id.toStdString() + "/download/";
  }

  test::MessageRecorder messages;
  int prompts = 0;
  bool prompt_answer = false;
  int seeded = 0;
};

TEST_F(CatalogImportTest, ImportsAnInferenceOnlyProjectWithProvenanceAndTellsTheSite) {
  sign_in();
  const ImportLink link = publish({.signer = author});
  std::vector<projects::Project> succeeded;
  QObject::connect(importer.get(), &CatalogImporter::import_succeeded,
                   [&](const projects::Project& p) { succeeded.push_back(p); });
  ASSERT_EQ(run(link), ImportOutcome::Imported);

  ASSERT_EQ(succeeded.size(), 1u);
  const projects::Project project = projects::load_project(succeeded[0].root);
  EXPECT_TRUE(project.is_inference_only());
  EXPECT_TRUE(fs::exists(project.root / "trained_models" / "best" / "model.pt"));
  const Json& from = *project.metadata.imported_from;
  EXPECT_EQ(from["original_slug"], "kart-ai");
  EXPECT_EQ(from["signed"], true);
  EXPECT_EQ(from["signing"]["public_key"], author.public_key_b64());
  EXPECT_EQ(from["server_slug"], link.slug.toStdString());
  EXPECT_EQ(from["server_version_id"], link.version_id.toStdString());  // as text
  EXPECT_EQ(from["site_base_url"], site->base_url());
  ASSERT_EQ(messages.messages.size(), 1u);
  EXPECT_EQ(messages.messages[0].title, "Import complete");
  EXPECT_EQ(messages.messages[0].text, "'Kart AI' was imported and is now available under Imported projects.");
  EXPECT_TRUE(temp_root_empty());
  const std::string imports = "/api/projects/" + link.slug.toStdString() + "/imports/";
  EXPECT_TRUE(QTest::qWaitFor([&] { return site->count_requests("POST", imports) == 1; }, 10000));

  // The same version again opens the local copy without a download; another version downloads.
  std::vector<projects::Project> opened;
  QObject::connect(importer.get(), &CatalogImporter::open_project_requested,
                   [&](const projects::Project& p) { opened.push_back(p); });
  EXPECT_EQ(run(link), ImportOutcome::Opened);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].root, project.root);
  EXPECT_EQ(site->count_requests("GET", downloads_path(link)), 1);
  EXPECT_EQ(importer->imported(), (ImportedVersions{{link.slug, {link.version_id}}}));
}

TEST_F(CatalogImportTest, RefusalsLeaveNoProjectAndNoTemporaryFiles) {
  sign_in();
  const auto other_key = projects::SigningIdentity::generate();
  struct Case {
    const char* name;
    PackageSpec spec;
    bool swap_for_resigned;  // the site serves another author's validly signed package
    ImportOutcome outcome;
    const char* title;      // "" when no box
    const char* contains;
  };
  const Case cases[] = {
      {"altered after signing", {.slug = "altered", .signer = author, .alter_after_signing = true}, false,
       ImportOutcome::Untrusted, "Untrusted package", "manifest sha256 mismatch for 'trained_models/best/model.pt'"},
      {"re-signed by another key", {.slug = "resigned", .signer = author}, true, ImportOutcome::Untrusted,
       "Untrusted package", "does not match the one published"},
      {"unsigned, declined", {.slug = "legacy"}, false, ImportOutcome::Declined, "", ""},
      {"member outside the project", {.slug = "escape", .signer = author, .model_member = "trained_models/../x.pt"},
       false, ImportOutcome::Failed, "Import failed", "Unsafe archive path: 'trained_models/../x.pt'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImportLink link = publish(c.spec);
    if (c.swap_for_resigned) {
      PackageSpec forged = c.spec;
      forged.signer = other_key;
      forged.model_bytes = 5000;
      write_package(site->data_dir() / "packages" / (link.version_id.toStdString() + ".ldvp"), forged);
    }
    messages.messages.clear();
    prompts = 0;
    EXPECT_EQ(run(link), c.outcome);
    if (*c.title) {
      ASSERT_EQ(messages.messages.size(), 1u);
      EXPECT_EQ(messages.messages[0].title, c.title);
      EXPECT_TRUE(messages.messages[0].text.contains(c.contains)) << messages.messages[0].text.toStdString();
      if (c.outcome == ImportOutcome::Untrusted) {
        EXPECT_TRUE(messages.messages[0].text.startsWith(
            "The package's signature does not validate. Refusing to import.\n\n"));
      }
    } else {
      EXPECT_TRUE(messages.messages.empty());
      EXPECT_EQ(prompts, 1);
    }
    EXPECT_EQ(project_count(), 0u);
    EXPECT_TRUE(temp_root_empty());
    EXPECT_FALSE(importer->running());
  }
  EXPECT_EQ(site->count_requests("POST", "/api/projects/legacy/imports/"), 0);
}

TEST_F(CatalogImportTest, UnsignedPackageImportsAfterYes) {
  sign_in();
  prompt_answer = true;
  const ImportLink link = publish({.slug = "legacy"});
  ASSERT_EQ(run(link), ImportOutcome::Imported);
  EXPECT_EQ(prompts, 1);
  const auto listed = projects::list_projects(root.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ((*listed[0].metadata.imported_from)["signed"], false);
  EXPECT_FALSE(listed[0].metadata.imported_from->contains("signing"));
  EXPECT_EQ((*listed[0].metadata.imported_from)["server_slug"], link.slug.toStdString());
}

TEST_F(CatalogImportTest, SignedOutAsksForSignInWithoutDownloading) {
  make_importer({});
  const ImportLink link = publish({.signer = author});
  int login_required = 0;
  QObject::connect(importer.get(), &CatalogImporter::login_required, [&] { ++login_required; });
  EXPECT_EQ(run(link), ImportOutcome::LoginRequired);
  EXPECT_EQ(login_required, 1);
  ASSERT_EQ(messages.messages.size(), 1u);
  EXPECT_EQ(messages.messages[0].kind, MessageKind::Warning);
  EXPECT_EQ(messages.messages[0].title, "Login required");
  EXPECT_EQ(messages.messages[0].text, "Please log in to import community projects.");
  EXPECT_TRUE(temp_root_empty());
  EXPECT_EQ(site->count_requests("GET", downloads_path(link)), 0);
}

TEST_F(CatalogImportTest, RejectedTokenWithDeadRefreshStartsSignIn) {
  site->set_access_token_lifetime(std::chrono::seconds(0));
  const auto [access, refresh] = site->issue_tokens("alice");
  (void)refresh;
  make_importer(services::StoredTokens{access, "refresh-token-the-site-never-issued", "alice", site->base_url()});
  QObject::connect(importer.get(), &CatalogImporter::login_required, auth.get(), &services::AuthManager::login);
  const ImportLink link = publish({.signer = author});
  EXPECT_EQ(run(link), ImportOutcome::LoginRequired);
  ASSERT_FALSE(messages.messages.empty());
  EXPECT_EQ(messages.messages.back().title, "Login required");
  EXPECT_TRUE(auth->login_pending());
  EXPECT_EQ(browser_opened.size(), 1u);
  EXPECT_EQ(project_count(), 0u);
  EXPECT_TRUE(temp_root_empty());
}

TEST_F(CatalogImportTest, CancelDuringAStalledDownloadLeavesNothing) {
  sign_in();
  const ImportLink link = publish({.signer = author, .model_bytes = 3 * 1024 * 1024});
  site->set_stall_after("/api/projects/", 600 * 1024, std::chrono::milliseconds(20000));
  std::vector<std::pair<qint64, qint64>> progress;
  QObject::connect(importer.get(), &CatalogImporter::progress_changed,
                   [&](const QString&, qint64 value, qint64 maximum) { progress.emplace_back(value, maximum); });
  std::optional<ImportOutcome> outcome;
  QObject::connect(importer.get(), &CatalogImporter::finished, [&](ImportOutcome o) { outcome = o; });
  ASSERT_EQ(importer->request_import(link), ImportOutcome::Started);
  EXPECT_EQ(importer->request_import(link), ImportOutcome::Ignored);  // a second click
  ASSERT_TRUE(QTest::qWaitFor([&] { return !progress.empty() && progress.back().first > 0; }, 10000));
  EXPECT_GT(progress.back().second, 3 * 1024 * 1024);  // the total is known
  EXPECT_FALSE(temp_root_empty());

  importer->cancel();
  EXPECT_EQ(outcome, ImportOutcome::Cancelled);
  EXPECT_FALSE(importer->running());
  EXPECT_TRUE(QTest::qWaitFor([&] { return temp_root_empty(); }, 5000));
  QTest::qWait(200);
  EXPECT_TRUE(messages.messages.empty());
  EXPECT_EQ(project_count(), 0u);
  EXPECT_EQ(site->count_requests("GET", downloads_path(link)), 1);
}

TEST_F(CatalogImportTest, ClosingDuringADownloadStopsTheWorker) {
  sign_in();
  const ImportLink link = publish({.signer = author, .model_bytes = 2 * 1024 * 1024});
  site->set_stall_after("/api/projects/", 300 * 1024, std::chrono::milliseconds(20000));
  bool progressed = false;
  QObject::connect(importer.get(), &CatalogImporter::progress_changed,
                   [&](const QString&, qint64 value, qint64) { progressed = progressed || value > 0; });
  ASSERT_EQ(importer->request_import(link), ImportOutcome::Started);
  ASSERT_TRUE(QTest::qWaitFor([&] { return progressed; }, 10000));
  importer.reset();  // returns once the worker has stopped
  EXPECT_TRUE(temp_root_empty());
  EXPECT_EQ(project_count(), 0u);
}

}  // namespace
}  // namespace ldv::ui
