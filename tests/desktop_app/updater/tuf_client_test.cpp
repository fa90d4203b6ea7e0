// The update client against repositories signed here and served over HTTP by the site double:
// good refreshes and downloads in both key kinds and both file-naming modes, a table of attacks
// that must each be refused with the trusted metadata left as it was, root rotation, and the
// target download's resume, stall, stop and length/hash rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/fs.h"
#include "desktop_app/services/site/http_client.h"
#include "desktop_app/services/updater/tuf/errors.h"
#include "desktop_app/services/updater/tuf/release_selection.h"
#include "desktop_app/services/updater/tuf/tuf_client.h"
#include "desktop_app/services/updater/updater.h"
#include "tests/desktop_app/updater/release_fixture.h"
#include "tests/desktop_app/updater/tuf_test_repo.h"
#include "tests/support/site_double/site_double.h"

namespace ldv::tuf {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TestKey;
using test::TestRepo;

TimePoint at(const char* text) { return *parse_utc_time(text); }

std::shared_ptr<TestKey> new_key(const std::string& kind = "ed25519") {
  return std::make_shared<TestKey>(TestKey::generate(kind));
}

std::string pattern_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
  return out;
}

// One repository, its server and one client's directories.
struct World {
  fs::path dir;
  std::unique_ptr<site_double::SiteDouble> site;
  std::unique_ptr<TestRepo> repo;
  TimePoint now = at("2030-01-01T00:00:00Z");
  TufLimits limits;
  const std::atomic<bool>* stop = nullptr;

  explicit World(const std::string& key_kind = "ed25519") {
    static std::atomic<int> counter{0};
    dir = fs::temp_directory_path() / ("ldv-tuf-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir);
    fs::create_directories(dir);
    site_double::SiteOptions options;
    options.data_dir = dir / "site";
    site = std::make_unique<site_double::SiteDouble>(options);
    site->start();
    repo = std::make_unique<TestRepo>(*site, key_kind);
    limits.stall_timeout_s = 1;  // the stall cases pause the server for longer than this
  }
  ~World() {
    site->stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Laid out as the updater keeps them under its data root (`dir`), so the attack cases can run the
  // whole update on the same state.
  fs::path metadata_dir() const { return dir / "update" / "metadata"; }
  fs::path targets_dir() const { return dir / "update" / "targets"; }

  TufClient client() {
    TufClientOptions o;
    o.metadata_dir = metadata_dir();
    o.metadata_base_url = site->base_url() + "/app-updates/metadata";
    o.targets_dir = targets_dir();
    o.targets_base_url = site->base_url() + "/app-updates/targets/";
    o.clock = [this] { return now; };
    o.limits = limits;
    o.stop = stop;
    return TufClient(o);
  }

  // The shipped trust anchor: the root as first published.
  void trust(const std::string& root_bytes) {
    fs::create_directories(metadata_dir());
    write_file_bytes(metadata_dir() / "root.json", root_bytes);
  }

  std::map<std::string, std::string> stored() const {
    std::map<std::string, std::string> out;
    for (const char* role : {"root", "timestamp", "snapshot", "targets"}) {
      const fs::path p = metadata_dir() / (std::string(role) + ".json");
      if (fs::exists(p)) out[role] = read_file_bytes(p);
    }
    return out;
  }

  std::vector<std::string> requested_paths() const {
    std::vector<std::string> out;
    for (const auto& r : site->request_log()) out.push_back(r.path);
    return out;
  }
};

enum class Refusal { None, Signature, Expired, Rollback, Version, Length, Hash, TooLarge, Transport, Other };

const char* refusal_name(Refusal r) {
  switch (r) {
    case Refusal::None: return "accepted";
    case Refusal::Signature: return "SignatureError";
    case Refusal::Expired: return "ExpiredError";
    case Refusal::Rollback: return "RollbackError";
    case Refusal::Version: return "VersionMismatchError";
    case Refusal::Length: return "LengthMismatchError";
    case Refusal::Hash: return "HashMismatchError";
    case Refusal::TooLarge: return "TooLargeError";
    case Refusal::Transport: return "TransportError";
    case Refusal::Other: return "another error";
  }
  return "?";
}

Refusal outcome_of(const std::function<void()>& action, std::string* message = nullptr) {
  try {
    action();
    return Refusal::None;
  } catch (const std::exception& e) {
    if (message) *message = e.what();
    if (dynamic_cast<const SignatureError*>(&e)) return Refusal::Signature;
    if (dynamic_cast<const ExpiredError*>(&e)) return Refusal::Expired;
    if (dynamic_cast<const RollbackError*>(&e)) return Refusal::Rollback;
    if (dynamic_cast<const VersionMismatchError*>(&e)) return Refusal::Version;
    if (dynamic_cast<const LengthMismatchError*>(&e)) return Refusal::Length;
    if (dynamic_cast<const HashMismatchError*>(&e)) return Refusal::Hash;
    if (dynamic_cast<const TooLargeError*>(&e)) return Refusal::TooLarge;
    if (dynamic_cast<const net::TransportError*>(&e)) return Refusal::Transport;
    return Refusal::Other;
  }
}

const std::string kApp = "Ludovane-linux-1.1.0.zip";

// ---------------------------------------------------------------------------------------------
// Good repositories

struct ModeCase {
  const char* key_kind;
  bool consistent;
};

class TufGoodRepository : public ::testing::TestWithParam<ModeCase> {};

TEST_P(TufGoodRepository, RefreshesListsAndDownloadsWithTheRightFileNames) {
  World w(GetParam().key_kind);
  TestRepo& repo = *w.repo;
  repo.consistent = GetParam().consistent;
  repo.files = {{kApp, pattern_bytes(70000, 1)}, {"Ludovane-linux-1.2.0.zip", pattern_bytes(1234, 2)}};
  w.trust(repo.publish_root());
  repo.publish();

  TufClient client = w.client();
  client.refresh();
  EXPECT_EQ(client.trusted_version("timestamp"), 1u);
  ASSERT_EQ(client.targets().size(), 2u);
  const auto release = newest_release(client.targets(), "Ludovane-linux", "1.0.0");
  ASSERT_TRUE(release);
  EXPECT_EQ(release->version, "1.2.0");
  const auto info = client.find_target(kApp);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->length, 70000u);
  EXPECT_FALSE(client.find_target("Ludovane-linux-9.9.9.zip"));

  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  const fs::path file = client.download_target(*info, [&](std::uint64_t d, std::uint64_t e) { progress.emplace_back(d, e); });
  EXPECT_EQ(read_file_bytes(file), repo.files[kApp]);
  EXPECT_EQ(file, w.targets_dir() / kApp);
  EXPECT_FALSE(fs::exists(w.targets_dir() / (kApp + ".part")));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{70000}, std::uint64_t{70000}));
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1].first, progress[i].first);

  // The stored metadata is the served bytes, and a second refresh downloads only the timestamp
  // (and looks for a newer root).
  EXPECT_EQ(w.stored()["timestamp"], repo.last["timestamp"]);
  EXPECT_EQ(w.stored()["targets"], repo.last["targets"]);
  w.site->clear_log();
  w.client().refresh();
  EXPECT_EQ(w.requested_paths(),
            (std::vector<std::string>{"/app-updates/metadata/2.root.json", "/app-updates/metadata/timestamp.json"}));

  // File names: version-prefixed metadata and hash-prefixed targets only in consistent mode.
  repo.timestamp.version = repo.snapshot.version = repo.targets.version = 2;
  repo.publish();
  w.site->clear_log();
  TufClient again = w.client();
  again.refresh();
  fs::remove(file);
  again.download_target(*again.find_target(kApp));
  const auto paths = w.requested_paths();
  const auto requested = [&](const std::string& p) {
    return std::find(paths.begin(), paths.end(), p) != paths.end();
  };
  const std::string m = "/app-updates/metadata/", t = "/app-updates/targets/";
  if (GetParam().consistent) {
    EXPECT_TRUE(requested(m + "2.snapshot.json"));
    EXPECT_TRUE(requested(m + "2.targets.json"));
    EXPECT_TRUE(requested(t + test::sha256_hex(repo.files[kApp]) + "." + kApp));
    EXPECT_FALSE(requested(m + "snapshot.json"));
  } else {
    EXPECT_TRUE(requested(m + "snapshot.json"));
    EXPECT_TRUE(requested(m + "targets.json"));
    EXPECT_TRUE(requested(t + kApp));
  }
}

INSTANTIATE_TEST_SUITE_P(KeysAndModes, TufGoodRepository,
                         ::testing::Values(ModeCase{"ed25519", false}, ModeCase{"ed25519", true},
                                           ModeCase{"ecdsa", false}, ModeCase{"ecdsa", true}),
                         [](const auto& info) {
                           return std::string(info.param.key_kind) + (info.param.consistent ? "_consistent" : "_plain");
                         });

// ---------------------------------------------------------------------------------------------
// Attacks on a client that trusts versions 2 of timestamp, snapshot and targets.

struct AttackCase {
  const char* name;
  std::function<void(World&)> before;  // shapes the repository before its first publish
  std::function<void(World&, const std::map<std::string, std::string>& v2)> attack;
  Refusal expected;
  std::vector<std::string> unchanged;  // stored roles that must keep their bytes
};

void advance_all(TestRepo& repo, std::uint64_t version) {
  repo.timestamp.version = repo.snapshot.version = repo.targets.version = version;
}

const std::vector<std::string> kAll = {"root", "timestamp", "snapshot", "targets"};

std::function<void(json&)> padded(std::size_t bytes) {
  return [bytes](json& s) { s["padding"] = std::string(bytes, 'x'); };
}

std::vector<AttackCase> attack_cases() {
  return {
      {"timestamp rolled back to version 1", nullptr,
       [](World& w, const auto&) {
         TestRepo& r = *w.repo;
         advance_all(r, 1);
         r.put_metadata("timestamp.json", r.timestamp_bytes(r.snapshot_bytes(r.targets_bytes())));
       },
       Refusal::Rollback, kAll},
      {"timestamp names an older snapshot", nullptr,
       [](World& w, const auto&) {
         advance_all(*w.repo, 1);
         w.repo->timestamp.version = 3;
         w.repo->publish();
       },
       Refusal::Rollback, kAll},
      {"snapshot names an older targets", nullptr,
       [](World& w, const auto&) {
         advance_all(*w.repo, 3);
         w.repo->targets.version = 1;
         w.repo->publish();
       },
       Refusal::Rollback, {"root", "snapshot", "targets"}},
      {"targets served at an old version (no hashes in the snapshot)", nullptr,
       [](World& w, const auto& v2) {
         w.repo->meta_hashes = false;
         advance_all(*w.repo, 3);
         w.repo->publish();
         w.repo->put_metadata("targets.json", v2.at("targets"));
       },
       Refusal::Version, {"root", "targets"}},
      {"mix and match: a snapshot other than the timestamp names", nullptr,
       [](World& w, const auto& v2) {
         w.repo->meta_hashes = false;
         advance_all(*w.repo, 3);
         w.repo->publish();
         w.repo->put_metadata("snapshot.json", v2.at("snapshot"));
       },
       Refusal::Version, {"root", "snapshot", "targets"}},
      {"snapshot with another hash than the timestamp signed", nullptr,
       [](World& w, const auto&) {
         advance_all(*w.repo, 3);
         w.repo->publish();
         w.repo->snapshot.expires = "2030-03-02T00:00:00Z";  // same length, other bytes
         w.repo->put_metadata("snapshot.json", w.repo->snapshot_bytes(w.repo->last["targets"]));
       },
       Refusal::Hash, {"root", "snapshot", "targets"}},
      {"snapshot longer than the timestamp signed", nullptr,
       [](World& w, const auto&) {
         advance_all(*w.repo, 3);
         w.repo->publish();
         w.repo->put_metadata("snapshot.json", w.repo->last["snapshot"] + "    ");
       },
       Refusal::Length, {"root", "snapshot", "targets"}},
      {"expired timestamp", nullptr,
       [](World& w, const auto&) {
         advance_all(*w.repo, 3);
         w.repo->timestamp.expires = "2029-12-31T23:59:59Z";
         w.repo->publish();
       },
       Refusal::Expired, kAll},
      {"expired snapshot", nullptr,
       [](World& w, const auto&) {
         advance_all(*w.repo, 3);
         w.repo->snapshot.expires = "2030-01-01T00:00:00Z";  // the start time itself counts as expired
         w.repo->publish();
       },
       Refusal::Expired, {"root", "snapshot", "targets"}},
      {"expired targets", nullptr,
       [](World& w, const auto&) {
         advance_all(*w.repo, 3);
         w.repo->targets.expires = "2029-06-01T00:00:00Z";
         w.repo->publish();
       },
       Refusal::Expired, {"root", "targets"}},
      {"expired final root (nothing newer offered)", nullptr,
       [](World& w, const auto&) {
         w.now = at("2030-03-05T00:00:00Z");  // the root expires 2030-03-01
         advance_all(*w.repo, 3);
         for (auto* role : {&w.repo->timestamp, &w.repo->snapshot, &w.repo->targets}) role->expires = "2031-01-01T00:00:00Z";
         w.repo->publish();
       },
       Refusal::Expired, kAll},
      {"oversized timestamp", nullptr,
       [](World& w, const auto&) {
         advance_all(*w.repo, 3);
         w.repo->timestamp.tweak = padded(600 * 1024);
         w.repo->publish();
       },
       Refusal::TooLarge, kAll},
      {"oversized next root", nullptr,
       [](World& w, const auto&) {
         w.repo->root.version = 2;
         w.repo->root.tweak = padded(600 * 1024);
         w.repo->publish_root();
       },
       Refusal::TooLarge, kAll},
      {"oversized snapshot without a signed length", nullptr,
       [](World& w, const auto&) {
         w.limits.snapshot_max_bytes = 64 * 1024;
         w.repo->meta_hashes = false;
         advance_all(*w.repo, 3);
         w.repo->snapshot.tweak = padded(100 * 1024);
         w.repo->publish();
       },
       Refusal::TooLarge, {"root", "snapshot", "targets"}},
      {"snapshot signed as longer than the bound", nullptr,
       [](World& w, const auto&) {
         w.limits.snapshot_max_bytes = 2048;
         advance_all(*w.repo, 3);
         w.repo->snapshot.tweak = padded(4096);
         w.repo->publish();
       },
       Refusal::TooLarge, {"root", "snapshot", "targets"}},
      {"timestamp signed by an untrusted key", nullptr,
       [](World& w, const auto&) {
         advance_all(*w.repo, 3);
         w.repo->timestamp.signers = std::vector{new_key()};
         w.repo->publish();
       },
       Refusal::Signature, kAll},
      {"timestamp signed by the snapshot role's key", nullptr,
       [](World& w, const auto&) {
         advance_all(*w.repo, 3);
         w.repo->timestamp.signers = w.repo->snapshot.keys;
         w.repo->publish();
       },
       Refusal::Signature, kAll},
      {"targets signed by the root key", nullptr,
       [](World& w, const auto&) {
         advance_all(*w.repo, 3);
         w.repo->targets.signers = w.repo->root.keys;
         w.repo->publish();
       },
       Refusal::Signature, {"root", "targets"}},
      {"threshold 2 met by one key", [](World& w) {
         w.repo->timestamp.keys.push_back(new_key());
         w.repo->timestamp.threshold = 2;
       },
       [](World& w, const auto&) {
         advance_all(*w.repo, 3);
         w.repo->timestamp.signers = std::vector{w.repo->timestamp.keys[0]};
         w.repo->publish();
       },
       Refusal::Signature, kAll},
      {"threshold 2 met by one key signing twice", [](World& w) {
         w.repo->timestamp.keys.push_back(new_key());
         w.repo->timestamp.threshold = 2;
       },
       [](World& w, const auto&) {
         advance_all(*w.repo, 3);
         w.repo->timestamp.signers = std::vector{w.repo->timestamp.keys[0], w.repo->timestamp.keys[0]};
         w.repo->publish();
       },
       Refusal::Signature, kAll},
      {"threshold 2 met by one key listed under two key ids", nullptr,
       [](World& w, const auto&) {
         // A properly signed new root lists the targets key a second time under another id.
         TestRepo& r = *w.repo;
         const auto key = r.targets.keys[0];
         r.root.version = 2;
         r.targets.threshold = 2;
         r.root.tweak = [key](json& s) {
           s["keys"]["alias"] = key->public_json(true);
           s["roles"]["targets"]["keyids"].push_back("alias");
         };
         r.publish_root();
         advance_all(r, 3);
         r.targets.tweak_envelope = [](json& env) {
           json copy = env["signatures"][0];
           copy["keyid"] = "alias";
           env["signatures"].push_back(copy);
         };
         r.publish();
       },
       Refusal::Signature, {"targets"}},
      {"key id listed twice in the role", nullptr,
       [](World& w, const auto&) {
         TestRepo& r = *w.repo;
         r.root.version = 2;
         r.timestamp.threshold = 2;
         const std::string id = r.timestamp.keys[0]->keyid();
         r.root.tweak = [id](json& s) { s["roles"]["timestamp"]["keyids"].push_back(id); };
         r.publish_root();
         advance_all(r, 3);
         r.publish();
       },
       Refusal::Signature, {"snapshot", "targets"}},
      {"root 2 signed by 1 of root 1's 2 needed keys", [](World& w) {
         w.repo->root.keys.push_back(new_key());
         w.repo->root.threshold = 2;
       },
       [](World& w, const auto&) {
         TestRepo& r = *w.repo;
         auto fresh = new_key();
         r.root.signers = std::vector{r.root.keys[0], fresh};
         r.root.keys = {fresh};
         r.root.threshold = 1;
         r.root.version = 2;
         r.publish_root();
       },
       Refusal::Signature, kAll},
      {"root 2 short of its own threshold", nullptr,
       [](World& w, const auto&) {
         TestRepo& r = *w.repo;
         auto a = new_key(), b = new_key();
         r.root.signers = std::vector{r.root.keys[0], a};
         r.root.keys = {a, b};
         r.root.threshold = 2;
         r.root.version = 2;
         r.publish_root();
       },
       Refusal::Signature, kAll},
      {"skipped root version (3 served as 2)", nullptr,
       [](World& w, const auto&) {
         w.repo->root.version = 3;
         w.repo->put_metadata("2.root.json", w.repo->root_bytes());
       },
       Refusal::Version, kAll},
      {"stalled timestamp transfer", nullptr,
       [](World& w, const auto&) {
         advance_all(*w.repo, 3);
         w.repo->publish();
         w.site->set_stall_after("/app-updates/metadata/timestamp.json", 20, std::chrono::milliseconds(4000));
       },
       Refusal::Transport, kAll},
  };
}

TEST(TufAttacks, EachIsRefusedAndTheTrustedMetadataStays) {
  for (const AttackCase& c : attack_cases()) {
    SCOPED_TRACE(c.name);
    World w;
    if (c.before) c.before(w);
    // A real release, so that an attack that got through would install it.
    updater::test::make_zip(w.dir / kApp, updater::test::new_release_entries());
    w.repo->files = {{kApp, read_file_bytes(w.dir / kApp)}};
    const std::string shipped_root = w.repo->publish_root();
    w.trust(shipped_root);
    write_file_bytes(w.dir / "shipped-root.json", shipped_root);
    w.repo->publish();
    w.client().refresh();
    advance_all(*w.repo, 2);
    w.repo->publish();
    w.client().refresh();
    const auto v2 = w.repo->last;
    const auto trusted = w.stored();
    ASSERT_EQ(trusted.size(), 4u);

    c.attack(w, v2);
    std::string message;
    TufClient client = w.client();
    const Refusal got = outcome_of([&] { client.refresh(); }, &message);
    EXPECT_EQ(got, c.expected) << "got " << refusal_name(got) << ": " << message;
    EXPECT_FALSE(client.find_target(kApp)) << "a refused refresh must not offer targets";
    const auto after = w.stored();
    for (const std::string& role : c.unchanged) {
      ASSERT_TRUE(after.count(role)) << role << " was removed";
      EXPECT_EQ(after.at(role), trusted.at(role)) << role << " changed";
    }

    // The whole update on the same state: refused, nothing installed, nothing started, and the
    // trusted metadata still at its last good version.
    const fs::path prefix = w.dir / "prefix";
    updater::test::make_installed_prefix(prefix);
    const std::string before = updater::test::tree_digest(prefix);
    std::vector<fs::path> started;
    updater::UpdaterEnvironment env;
    env.packaged = true;
    env.trust_anchor = w.dir / "shipped-root.json";
    env.data_root = w.dir;
    env.executable = prefix / "bin" / "Ludovane";
    env.install_dir = prefix;
    env.app_name = "Ludovane-linux";
    env.current_version = "1.0.0";
    env.clock = [&w] { return w.now; };
    env.limits = w.limits;
    env.restart = [&started](const fs::path& exe) { started.push_back(exe); };
    // (the client's own error comes through, as the dialog shows any failure's text)
    EXPECT_THROW(updater::download_and_apply({}, services::LdvConfig{"local", w.site->base_url()}, nullptr, env),
                 std::exception);
    EXPECT_EQ(updater::test::tree_digest(prefix), before);
    EXPECT_TRUE(started.empty());
    const auto after_update = w.stored();
    for (const std::string& role : c.unchanged) {
      ASSERT_TRUE(after_update.count(role)) << role << " was removed";
      EXPECT_EQ(after_update.at(role), trusted.at(role)) << role << " changed";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Root rotation

TEST(TufRootRotation, ChainIsFollowedRetiredKeysStopCountingAndRotatedRolesStartAfresh) {
  World w;
  TestRepo& r = *w.repo;
  r.files = {{kApp, pattern_bytes(500, 4)}};
  w.trust(r.publish_root());
  // A compromised timestamp key pushed the timestamp far ahead; the client took it.
  r.timestamp.version = 1000;
  r.publish();
  {
    TufClient client = w.client();
    client.refresh();
    ASSERT_EQ(client.trusted_version("timestamp"), 1000u);
  }

  const auto r1 = r.root.keys[0];
  const auto r2 = new_key("ecdsa"), r3 = new_key();
  const auto old_timestamp_key = r.timestamp.keys[0];
  // 2: root key r1 → r2, signed by both.
  r.root.version = 2;
  r.root.signers = std::vector{r1, r2};
  r.root.keys = {r2};
  r.publish_root();
  // 3: root key r2 → r3, and a second timestamp key that signs from now on; the timestamp
  // restarts at version 1. The old timestamp key is still listed (so the cached version 1000
  // still verifies): only dropping the cache on a key change lets version 1 through.
  const auto new_timestamp_key = new_key();
  r.root.version = 3;
  r.root.signers = std::vector{r2, r3};
  r.root.keys = {r3};
  r.timestamp.keys = {old_timestamp_key, new_timestamp_key};
  r.publish_root();
  r.timestamp.signers = std::vector{new_timestamp_key};
  r.timestamp.version = 1;
  r.snapshot.version = r.targets.version = 2;
  r.publish();

  {
    TufClient client = w.client();
    client.refresh();
    EXPECT_EQ(client.trusted_version("root"), 3u);
    EXPECT_EQ(client.trusted_version("timestamp"), 1u);
    EXPECT_TRUE(client.find_target(kApp));
  }
  const std::string root3 = w.stored()["root"];
  EXPECT_EQ(root3, r.last["root"]);

  // A root 4 signed by the retired r1 (and its own new key) does not count.
  {
    auto r4 = new_key();
    r.root.version = 4;
    r.root.signers = std::vector{r1, r4};
    r.root.keys = {r4};
    r.publish_root();
    TufClient client = w.client();
    EXPECT_EQ(outcome_of([&] { client.refresh(); }), Refusal::Signature);
    EXPECT_EQ(w.stored()["root"], root3);
  }
  // Put a proper root 4 back (signed by r3 and r4) that retires the old timestamp key; then a
  // timestamp from that key fails.
  {
    auto r4 = r.root.keys[0];
    r.root.signers = std::vector{r3, r4};
    r.timestamp.keys = {new_timestamp_key};
    r.publish_root();
    r.timestamp.version = 2;
    r.timestamp.signers = std::vector{old_timestamp_key};
    r.publish();
    TufClient client = w.client();
    EXPECT_EQ(outcome_of([&] { client.refresh(); }), Refusal::Signature);
    EXPECT_EQ(w.stored()["root"], r.last["root"]);
  }
}

TEST(TufRootRotation, StopsAfterTheRotationBound) {
  World w;
  TestRepo& r = *w.repo;
  w.limits.max_root_rotations = 5;
  w.trust(r.publish_root());
  for (std::uint64_t v = 2; v <= 9; ++v) {
    r.root.version = v;
    r.publish_root();
  }
  r.publish();
  TufClient client = w.client();
  client.refresh();
  EXPECT_EQ(client.trusted_version("root"), 6u);
  client = w.client();
  client.refresh();
  EXPECT_EQ(client.trusted_version("root"), 9u);
}

TEST(TufRefresh, StopFlagEndsARefreshStalledOnTheServer) {
  World w;
  w.limits.stall_timeout_s = 30;  // the stop flag, not the stall time-out, must end it
  w.trust(w.repo->publish_root());
  w.repo->publish();
  w.site->set_stall_after("/app-updates/metadata/timestamp.json", 10, std::chrono::milliseconds(20000));
  std::atomic<bool> stop{false};
  w.stop = &stop;
  TufClient client = w.client();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  // Without the flag the server's pause would end and the refresh succeed.
  EXPECT_THROW(client.refresh(), net::TransferStopped);
  stopper.join();
  EXPECT_FALSE(w.stored().count("timestamp"));
}

// ---------------------------------------------------------------------------------------------
// Target downloads

struct DownloadWorld : World {
  DownloadWorld() {
    repo->files = {{kApp, pattern_bytes(300 * 1024, 5)}};
    trust(repo->publish_root());
  }
  TufClient ready() {
    repo->publish();
    TufClient c = client();
    c.refresh();
    return c;
  }
  fs::path part() const { return targets_dir() / (kApp + ".part"); }
  fs::path final_file() const { return targets_dir() / kApp; }
};

TEST(TufDownload, StreamPastTheSignedLengthOrAWrongHashIsRefusedAndNothingIsKept) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> served;
    Refusal expected;
  } cases[] = {
      {"longer", [](const std::string& s) { return s + std::string(100000, 'z'); }, Refusal::Length},
      {"one byte longer", [](const std::string& s) { return s + "z"; }, Refusal::Length},
      {"same length, other bytes", [](const std::string& s) { std::string t = s; t[t.size() / 2] ^= 1; return t; },
       Refusal::Hash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadWorld w;
    w.repo->served_overrides[kApp] = c.served(w.repo->files[kApp]);
    TufClient client = w.ready();
    EXPECT_EQ(outcome_of([&] { client.download_target(*client.find_target(kApp)); }), c.expected);
    EXPECT_FALSE(fs::exists(w.part()));
    EXPECT_FALSE(fs::exists(w.final_file()));
  }
}

TEST(TufDownload, CutTransferResumesWithRangeAndIsVerifiedWhole) {
  DownloadWorld w;
  TufClient client = w.ready();
  const TargetInfo info = *client.find_target(kApp);
  w.site->set_cut_after("/app-updates/targets/", 100000);
  EXPECT_EQ(outcome_of([&] { client.download_target(info); }), Refusal::Transport);
  ASSERT_TRUE(fs::exists(w.part()));
  const auto kept = fs::file_size(w.part());
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, info.length);

  w.site->set_cut_after("/app-updates/targets/", std::nullopt);
  w.site->clear_log();
  std::vector<std::uint64_t> seen;
  const fs::path file = client.download_target(info, [&](std::uint64_t d, std::uint64_t) { seen.push_back(d); });
  EXPECT_EQ(read_file_bytes(file), w.repo->files[kApp]);
  ASSERT_FALSE(seen.empty());
  EXPECT_GT(seen.front(), kept);  // progress counts the kept bytes
  const auto log = w.site->request_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].headers.at("range"), "bytes=" + std::to_string(kept) + "-");
}

TEST(TufDownload, ServerIgnoringRangeRestartsFromZero) {
  DownloadWorld w;
  TufClient client = w.ready();
  fs::create_directories(w.targets_dir());
  write_file_bytes(w.part(), std::string(5000, '#'));  // not even a prefix of the file
  w.site->force_next("GET", "/app-updates/targets/" + kApp, 200, w.repo->files[kApp], "application/zip");
  const fs::path file = client.download_target(*client.find_target(kApp));
  EXPECT_EQ(read_file_bytes(file), w.repo->files[kApp]);
}

TEST(TufDownload, CorruptPartialFileFailsTheWholeFileCheckThenStartsClean) {
  DownloadWorld w;
  TufClient client = w.ready();
  fs::create_directories(w.targets_dir());
  write_file_bytes(w.part(), std::string(5000, '#'));
  EXPECT_EQ(outcome_of([&] { client.download_target(*client.find_target(kApp)); }), Refusal::Hash);
  EXPECT_FALSE(fs::exists(w.part()));
  EXPECT_EQ(read_file_bytes(client.download_target(*client.find_target(kApp))), w.repo->files[kApp]);
}

TEST(TufDownload, StallAndStopEndTheTransferAndKeepThePartialFile) {
  {
    DownloadWorld w;
    TufClient client = w.ready();
    w.site->set_stall_after("/app-updates/targets/", 64 * 1024, std::chrono::milliseconds(4000));
    EXPECT_EQ(outcome_of([&] { client.download_target(*client.find_target(kApp)); }), Refusal::Transport);
    EXPECT_TRUE(fs::exists(w.part()));
  }
  {
    DownloadWorld w;
    TufClient client = w.ready();
    std::atomic<bool> stop{false};
    bool stopped = false;
    try {
      client.download_target(*client.find_target(kApp), [&](std::uint64_t, std::uint64_t) { stop = true; }, &stop);
    } catch (const net::TransferStopped&) {
      stopped = true;
    }
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(fs::exists(w.part()));
    EXPECT_FALSE(fs::exists(w.final_file()));
  }
}

TEST(TufDownload, RefusesTargetsTheMetadataDoesNotSignOrWithUnsafeNames) {
  DownloadWorld w;
  TufClient client = w.ready();
  TargetInfo forged = *client.find_target(kApp);
  forged.length += 1;
  EXPECT_THROW(client.download_target(forged), BadMetadataError);
  TargetInfo escape = forged;
  escape.name = "../evil.zip";
  EXPECT_THROW(client.download_target(escape), BadMetadataError);
  EXPECT_FALSE(fs::exists(w.dir / "evil.zip"));
}

}  // namespace
}  // namespace ldv::tuf
