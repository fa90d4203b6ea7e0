// The application updater against a signed repository served by the site double: the shipped
// trust anchor copied into the data directory, builds that must not ask anything, the version the
// start-up check announces, the dialog's three refusals, and a whole update into an installed
// prefix (resumed after a cut transfer, refused with the prefix untouched when tampered with).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "common/fs.h"
#include "desktop_app/services/site/http_client.h"
#include "desktop_app/services/updater/tuf/errors.h"
#include "desktop_app/services/updater/update_check.h"
#include "desktop_app/services/updater/updater.h"
#include "tests/desktop_app/updater/release_fixture.h"
#include "tests/desktop_app/updater/tuf_test_repo.h"
#include "tests/support/site_double/site_double.h"

namespace ldv::updater {
namespace {

namespace fs = std::filesystem;
using tuf::test::TestRepo;

const std::string kRelease = "Ludovane-linux-0.2.0.zip";

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

struct UpdateWorld {
  fs::path dir;
  std::unique_ptr<site_double::SiteDouble> site;
  std::unique_ptr<TestRepo> repo;
  std::vector<fs::path> restarted;
  std::string release_bytes;

  UpdateWorld() {
    static std::atomic<int> counter{0};
    dir = fs::temp_directory_path() / ("ldv-updater-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir);
    fs::create_directories(dir);
    site_double::SiteOptions options;
    options.data_dir = dir / "site";
    site = std::make_unique<site_double::SiteDouble>(options);
    site->start();
    repo = std::make_unique<TestRepo>(*site);

    test::make_installed_prefix(prefix());
    std::vector<test::ArchiveEntry> entries = test::new_release_entries();
    // Something that does not compress, so that a transfer can be cut part-way.
    entries.push_back({"share/ludovane/models/v1/blob.bin", noise(300000, 7), 0100644});
    test::make_zip(dir / kRelease, entries);
    release_bytes = read_file_bytes(dir / kRelease);
    repo->files = {{kRelease, release_bytes},
                   {"Ludovane-0.9.0.zip", "the macOS build's release"},
                   {"Ludovane-linux-0.1.5.zip", "an older release"}};
    fs::create_directories(shipped_root().parent_path());
    write_file_bytes(shipped_root(), repo->publish_root());
    repo->publish();
    site->clear_log();
  }
  ~UpdateWorld() {
    site->stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path prefix() const { return dir / "prefix"; }
  fs::path shipped_root() const { return prefix() / "share" / "ludovane" / "packaging" / "root.json"; }

  UpdaterEnvironment env() {
    UpdaterEnvironment e;
    e.packaged = true;
    e.trust_anchor = shipped_root();
    e.data_root = dir / "data";
    e.executable = prefix() / "bin" / "Ludovane";
    e.install_dir = prefix();
    e.app_name = "Ludovane-linux";
    e.current_version = "0.1.9";
    e.restart = [this](const fs::path& exe) { restarted.push_back(exe); };
    return e;
  }
  services::LdvConfig config() const { return services::LdvConfig{"local", site->base_url()}; }
  void set_update_info(const nlohmann::json& info) const {
    write_file_bytes(dir / "site" / "app_update.json", info.dump());
  }
};

TEST(UpdaterModel, NamesAndAddresses) {
  EXPECT_EQ(current_platform(), "linux");
  EXPECT_EQ(app_name(), "Ludovane-linux");
  EXPECT_EQ(current_version(), "0.1.9");
  EXPECT_EQ(channel(), "stable");
  EXPECT_EQ(update_base_url(services::LdvConfig{"prod", "https://ludovane.app//"}), "https://ludovane.app/app-updates");
}

TEST(UpdaterService, ShippedRootIsCopiedWithItsTimestampsWheneverTheLocalOneIsMissing) {
  UpdateWorld w;
  UpdaterEnvironment env = w.env();
  const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(env.trust_anchor, stamp);
  const fs::path local = env.metadata_dir() / "root.json";
  ASSERT_FALSE(fs::exists(local));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first check" : "after the metadata directory was deleted");
    const auto found = check_for_updates(w.config(), env);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, "0.2.0");
    EXPECT_EQ(found->target.name, kRelease);
    ASSERT_TRUE(fs::exists(local));
    // The client stores later metadata beside it; the trusted root is the shipped one.
    EXPECT_EQ(read_file_bytes(local), read_file_bytes(env.trust_anchor));
    EXPECT_EQ(fs::last_write_time(local), stamp);
    fs::remove_all(env.metadata_dir());
  }

  // A local root that is already there (rotated by the client) is never replaced.
  fs::create_directories(env.metadata_dir());
  write_file_bytes(local, "rotated");
  EXPECT_TRUE(bootstrap_trust(env));
  EXPECT_EQ(read_file_bytes(local), "rotated");
}

TEST(UpdaterService, BuildsThatCannotUpdateSendNoRequest) {
  struct Case {
    const char* label;
    std::function<void(UpdaterEnvironment&)> change;
  };
  const std::vector<Case> cases = {
      {"development build", [](UpdaterEnvironment& e) { e.packaged = false; }},
      {"no trust anchor", [](UpdaterEnvironment& e) { e.trust_anchor = e.trust_anchor.parent_path() / "absent.json"; }},
      {"no installation", [](UpdaterEnvironment& e) { e.install_dir = e.install_dir / "missing"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UpdateWorld w;
    w.set_update_info({{"latest_version", "0.2.0"}, {"is_required", true}});
    UpdaterEnvironment env = w.env();
    c.change(env);
    EXPECT_FALSE(updates_supported(env));
    EXPECT_FALSE(check_for_updates(w.config(), env));
    EXPECT_FALSE(run_update_check(w.config(), env).isValid());
    EXPECT_TRUE(w.site->request_log().empty());
    EXPECT_FALSE(fs::exists(env.metadata_dir()));
  }
}

TEST(UpdaterService, StartUpCheckAnnouncesTheSitesVersionOrTheTargetsOwn) {
  struct Case {
    const char* label;
    std::optional<nlohmann::json> info;  // nothing: the update-information endpoint fails
    const char* version;
    bool required;
  };
  const std::vector<Case> cases = {
      {"information down", std::nullopt, "0.2.0", false},
      {"site names a version and requires it", nlohmann::json{{"latest_version", "0.2.0-hotfix"}, {"is_required", true}},
       "0.2.0-hotfix", true},
      {"empty version, numeric flag", nlohmann::json{{"latest_version", ""}, {"is_required", 1}}, "0.2.0", true},
      {"optional", nlohmann::json{{"latest_version", "0.2.0"}, {"is_required", false}}, "0.2.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UpdateWorld w;
    if (c.info) {
      w.set_update_info(*c.info);
    } else {
      w.site->force_next("GET", "/api/app-updates/latest/", 503, R"({"error":"down"})");
    }
    const QVariant result = run_update_check(w.config(), w.env());
    ASSERT_EQ(result.typeId(), QMetaType::QVariantMap);
    EXPECT_EQ(result.toMap().value("version").toString().toStdString(), c.version);
    EXPECT_EQ(result.toMap().value("is_required").toBool(), c.required);
    bool asked = false;
    for (const auto& r : w.site->request_log()) {
      if (r.path != "/api/app-updates/latest/") continue;
      asked = true;
      EXPECT_EQ(r.query, "platform=linux&channel=stable&current_version=0.1.9");
    }
    EXPECT_TRUE(asked);
  }

  // Nothing newer: the site is not asked.
  UpdateWorld w;
  UpdaterEnvironment env = w.env();
  env.current_version = "0.2.0";
  EXPECT_FALSE(run_update_check(w.config(), env).isValid());
  EXPECT_EQ(w.site->count_requests("GET", "/api/app-updates/latest/"), 0);
}

// Closing the app stops the start-up check; a site that hangs on the update information must not
// hold the window open until its time-out.
TEST(UpdaterService, StoppingTheStartUpCheckEndsAHangingInformationCall) {
  UpdateWorld w;
  w.site->set_delay("/api/app-updates/latest/", std::chrono::milliseconds(3000));
  std::atomic<bool> stop{false};
  std::thread closer([&] {
    for (int i = 0; i < 2000 && w.site->count_requests("GET", "/api/app-updates/latest/") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
  });
  const QVariant result = run_update_check(w.config(), w.env(), &stop);
  closer.join();
  EXPECT_FALSE(result.isValid());
  // The check ended while the site was still holding its answer back.
  for (const auto& r : w.site->request_log()) {
    if (r.path == "/api/app-updates/latest/") EXPECT_EQ(r.status, 0);
  }
  w.site->set_delay("/api/app-updates/latest/", std::nullopt);
}

TEST(UpdaterService, UnreachableRepositoryGivesNothingAndRefusedMetadataAnError) {
  {
    UpdateWorld w;
    const services::LdvConfig config = w.config();
    w.site->stop();
    EXPECT_FALSE(check_for_updates(config, w.env()));
    EXPECT_FALSE(run_update_check(config, w.env()).isValid());
  }
  {
    UpdateWorld w;
    UpdaterEnvironment env = w.env();
    env.clock = [] { return *tuf::parse_utc_time("2031-01-01T00:00:00Z"); };  // everything expired
    try {
      check_for_updates(w.config(), env);
      ADD_FAILURE() << "expired metadata accepted";
    } catch (const UpdaterError& e) {
      EXPECT_NE(std::string(e.what()), "");
    }
    // The start-up check shows nothing either.
    EXPECT_FALSE(run_update_check(w.config(), env).isValid());
  }
}

TEST(UpdaterService, DownloadAndApplyRefusals) {
  struct Case {
    const char* label;
    std::function<void(UpdaterEnvironment&)> change;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"development build", [](UpdaterEnvironment& e) { e.packaged = false; }, "Updates are not available in this build."},
      {"no trust anchor", [](UpdaterEnvironment& e) { e.trust_anchor = e.trust_anchor.parent_path() / "absent.json"; },
       "Trust anchor (root.json) is missing from this build."},
      {"nothing newer", [](UpdaterEnvironment& e) { e.current_version = "0.2.0"; }, "No update is available."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UpdateWorld w;
    UpdaterEnvironment env = w.env();
    c.change(env);
    const std::string before = test::tree_digest(w.prefix());
    try {
      download_and_apply({}, w.config(), nullptr, env);
      ADD_FAILURE() << "no error";
    } catch (const UpdaterError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_EQ(test::tree_digest(w.prefix()), before);
    EXPECT_TRUE(w.restarted.empty());
  }
}

TEST(UpdaterService, InstallsTheVerifiedReleaseResumingACutTransfer) {
  UpdateWorld w;
  UpdaterEnvironment env = w.env();
  const std::string before = test::tree_digest(w.prefix());
  w.site->set_cut_after("/app-updates/targets/", 100000);
  EXPECT_THROW(download_and_apply({}, w.config(), nullptr, env), net::TransportError);
  EXPECT_EQ(test::tree_digest(w.prefix()), before);
  EXPECT_TRUE(w.restarted.empty());

  w.site->set_cut_after("/app-updates/targets/", std::nullopt);
  w.site->clear_log();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  download_and_apply([&](std::uint64_t done, std::uint64_t expected) { progress.emplace_back(done, expected); },
                     w.config(), nullptr, env);

  bool resumed = false;
  for (const auto& r : w.site->request_log()) {
    if (r.path == "/app-updates/targets/" + kRelease) {
      auto range = r.headers.find("range");
      resumed = range != r.headers.end() && range->second.rfind("bytes=", 0) == 0 && range->second != "bytes=0-";
    }
  }
  EXPECT_TRUE(resumed);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{w.release_bytes.size()}, std::uint64_t{w.release_bytes.size()}));
  EXPECT_EQ(read_file_bytes(w.prefix() / "bin" / "Ludovane"), "new program");
  EXPECT_FALSE(fs::exists(w.prefix() / "share" / "ludovane" / "dropped_in_new_release.txt"));
  EXPECT_EQ(w.restarted, std::vector<fs::path>{w.prefix() / "bin" / "Ludovane"});
  EXPECT_TRUE(fs::is_empty(env.targets_dir()));
}

TEST(UpdaterService, TheNewlyInstalledProgramIsStarted) {
  // The new release's program is a script that leaves a mark: the one started is the installed
  // new file, with this process's environment.
  UpdateWorld w;
  const fs::path mark = w.dir / "started-by-update";
  std::vector<test::ArchiveEntry> entries = test::new_release_entries();
  entries[1].data = "#!/bin/sh\necho \"new version $LDV_UPDATER_MARK\" > \"$LDV_UPDATER_MARK.tmp\"\n"
                    "mv \"$LDV_UPDATER_MARK.tmp\" \"$LDV_UPDATER_MARK\"\n";
  test::make_zip(w.dir / kRelease, entries);
  w.repo->files = {{kRelease, read_file_bytes(w.dir / kRelease)}};
  w.repo->targets.version = w.repo->snapshot.version = w.repo->timestamp.version = 2;
  w.repo->publish();

  UpdaterEnvironment env = w.env();
  env.restart = nullptr;  // the real start
  ::setenv("LDV_UPDATER_MARK", mark.c_str(), 1);
  download_and_apply({}, w.config(), nullptr, env);
  ::unsetenv("LDV_UPDATER_MARK");
  for (int i = 0; i < 1000 && !fs::exists(mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(mark));
  EXPECT_EQ(read_file_bytes(mark), "new version " + mark.string() + "\n");
}

TEST(UpdaterService, ATamperedArchiveIsRefusedWithThePrefixUntouched) {
  UpdateWorld w;
  std::string tampered = w.release_bytes;
  tampered[tampered.size() / 2] ^= 0x5a;
  w.repo->served_overrides[kRelease] = tampered;
  w.repo->publish();
  UpdaterEnvironment env = w.env();
  const std::string before = test::tree_digest(w.prefix());
  EXPECT_THROW(download_and_apply({}, w.config(), nullptr, env), tuf::HashMismatchError);
  EXPECT_EQ(test::tree_digest(w.prefix()), before);
  EXPECT_TRUE(w.restarted.empty());
}

}  // namespace
}  // namespace ldv::updater
