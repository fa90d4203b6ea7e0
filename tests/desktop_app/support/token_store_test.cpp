// Token store selection, the one-time move of tokens out of the settings store, and the memory-only
// fallback, on a settings file in a temporary directory and an in-memory credential store.
#include "desktop_app/services/token_store.h"

#include <QSettings>
#include <QTemporaryDir>

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace ldv::services {
namespace {

constexpr const char* SERVICE = "ldv-test.invalid";
constexpr const char* SITE = "https://site.example";

// Writes of one account fail; everything else works (a store that breaks halfway through a save).
class FailingAccountStore final : public CredentialStore {
 public:
  FailingAccountStore(MemoryCredentialStore inner, std::string failing_account)
      : inner_(std::move(inner)), failing_(std::move(failing_account)) {}
  bool available() const override { return true; }
  std::optional<std::string> read(const std::string& s, const std::string& a) override { return inner_.read(s, a); }
  void write(const std::string& s, const std::string& a, const std::string& v) override {
    if (a == failing_) throw CredentialStoreError("Could not write to the credential store: refused");
    inner_.write(s, a, v);
  }
  void remove(const std::string& s, const std::string& a) override { inner_.remove(s, a); }

 private:
  MemoryCredentialStore inner_;
  std::string failing_;
};

class TokenStoreTest : public testing::Test {
 protected:
  QTemporaryDir dir;
  std::unique_ptr<QSettings> settings;
  MemoryCredentialStore keyring;  // copies given to the stores share its entries

  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    settings = std::make_unique<QSettings>(dir.filePath("settings.ini"), QSettings::IniFormat);
  }

  void put_legacy(const QString& access, const QString& refresh, const QString& user) {
    settings->setValue(LEGACY_ACCESS_TOKEN_KEY, access);
    settings->setValue(LEGACY_REFRESH_TOKEN_KEY, refresh);
    settings->setValue(LEGACY_USERNAME_KEY, user);
    settings->sync();
  }

  bool has_legacy_keys() const {
    return settings->contains(LEGACY_ACCESS_TOKEN_KEY) || settings->contains(LEGACY_REFRESH_TOKEN_KEY) ||
           settings->contains(LEGACY_USERNAME_KEY);
  }

  std::unique_ptr<TokenStore> open(std::unique_ptr<CredentialStore> credentials) {
    return make_token_store(std::move(credentials), *settings, SERVICE, SITE);
  }
  std::unique_ptr<TokenStore> open() { return open(std::make_unique<MemoryCredentialStore>(keyring)); }

  std::string in_keyring(const char* account) { return keyring.read(SERVICE, account).value_or("<none>"); }

  // What a fresh process would find on disk.
  QSettings reread() const { return QSettings(dir.filePath("settings.ini"), QSettings::IniFormat); }
};

TEST_F(TokenStoreTest, FirstStartMovesLegacyTokensIntoTheCredentialStoreOnce) {
  put_legacy("old-access", "old-refresh", "alice");
  {
    const auto store = open();
    EXPECT_FALSE(store->is_memory_only());
    const StoredTokens tokens = store->load();
    EXPECT_EQ(tokens.access_token, "old-access");
    EXPECT_EQ(tokens.refresh_token, "old-refresh");
    EXPECT_EQ(tokens.username, "alice");
    EXPECT_EQ(tokens.site_base_url, SITE) << "legacy tokens belong to the site older installations used";
  }
  EXPECT_EQ(in_keyring("access_token"), "old-access");
  EXPECT_EQ(in_keyring("refresh_token"), "old-refresh");
  EXPECT_EQ(in_keyring("username"), "alice");
  EXPECT_EQ(in_keyring("site"), SITE);
  QSettings on_disk = reread();
  EXPECT_FALSE(on_disk.contains(LEGACY_ACCESS_TOKEN_KEY));
  EXPECT_FALSE(on_disk.contains(LEGACY_REFRESH_TOKEN_KEY));
  EXPECT_FALSE(on_disk.contains(LEGACY_USERNAME_KEY));
  EXPECT_EQ(on_disk.value(MIGRATED_TO_KEYRING_KEY).toString(), "1");

  // Second start: the user signed in anew meanwhile; whatever sits in the old keys now is not
  // moved again and does not overwrite the session.
  open()->save({"new-access", "new-refresh", "alice", SITE});
  put_legacy("stale-access", "stale-refresh", "mallory");
  const auto again = open();
  EXPECT_EQ(again->load().access_token, "new-access");
  EXPECT_TRUE(has_legacy_keys()) << "the settings store is left alone after the migration ran";
}

TEST_F(TokenStoreTest, NothingToMigrateStillSetsTheFlag) {
  const auto store = open();
  EXPECT_FALSE(store->load().is_authenticated());
  EXPECT_EQ(reread().value(MIGRATED_TO_KEYRING_KEY).toString(), "1");
  EXPECT_EQ(in_keyring("access_token"), "<none>") << "no empty triple written";
}

TEST_F(TokenStoreTest, LegacyKeysWithoutAnAccessTokenAreNotMoved) {
  put_legacy("", "orphan-refresh", "bob");
  const auto store = open();
  EXPECT_FALSE(store->load().is_authenticated());
  EXPECT_EQ(in_keyring("refresh_token"), "<none>");
  EXPECT_EQ(reread().value(MIGRATED_TO_KEYRING_KEY).toString(), "1");
}

TEST_F(TokenStoreTest, AMigrationThatCannotWriteKeepsTheLegacyKeysForTheNextStart) {
  put_legacy("old-access", "old-refresh", "alice");
  const auto store = open(std::make_unique<FailingAccountStore>(keyring, "refresh_token"));
  EXPECT_FALSE(store->is_memory_only());
  EXPECT_TRUE(has_legacy_keys());
  EXPECT_FALSE(reread().contains(MIGRATED_TO_KEYRING_KEY));
  EXPECT_EQ(in_keyring("access_token"), "<none>");
  // The next start with a working store moves them.
  EXPECT_EQ(open()->load().access_token, "old-access");
  EXPECT_FALSE(has_legacy_keys());
}

TEST_F(TokenStoreTest, CredentialStoreRoundTripAndClear) {
  const auto store = open();
  store->save({"a-1", "", "", SITE});
  EXPECT_EQ(in_keyring("refresh_token"), "") << "an empty text is stored as such";
  store->save({"a-2", "r-2", "zoë", SITE});
  const StoredTokens loaded = open()->load();
  EXPECT_EQ(loaded.access_token, "a-2");
  EXPECT_EQ(loaded.refresh_token, "r-2");
  EXPECT_EQ(loaded.username, "zoë");
  EXPECT_EQ(loaded.site_base_url, SITE);
  store->clear();
  store->clear();  // clearing what is not there is fine
  for (const char* account : {"access_token", "refresh_token", "username", "site"}) {
    EXPECT_EQ(in_keyring(account), "<none>") << account;
  }
}

TEST_F(TokenStoreTest, ASaveThatFailsHalfwayLeavesNoMixedSession) {
  open()->save({"old-access", "old-refresh", "alice", SITE});
  const auto store = open(std::make_unique<FailingAccountStore>(keyring, "access_token"));
  EXPECT_THROW(store->save({"new-access", "new-refresh", "alice", SITE}), CredentialStoreError);
  const StoredTokens after = open()->load();
  EXPECT_FALSE(after.refresh_token == "new-refresh" && after.access_token == "old-access");
  EXPECT_FALSE(after.is_authenticated());
}

TEST_F(TokenStoreTest, ClearIgnoresAStoreThatRefusesDeletes) {
  open()->save({"a", "r", "u", SITE});
  auto refusing = std::make_unique<MemoryCredentialStore>(keyring);
  refusing->fail_writes(true);  // deletes fail too
  const auto store = open(std::move(refusing));
  EXPECT_NO_THROW(store->clear());
  EXPECT_EQ(in_keyring("access_token"), "a");
}

TEST_F(TokenStoreTest, UnreadableCredentialStoreFallsBackToMemoryAndReadsLegacyKeysOnce) {
  put_legacy("old-access", "old-refresh", "alice");
  keyring.write(SERVICE, "access_token", "keyring-access");
  auto broken = std::make_unique<MemoryCredentialStore>(keyring);
  broken->fail_reads(true);
  testing::internal::CaptureStderr();
  const auto store = open(std::move(broken));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(store->is_memory_only());
  EXPECT_NE(log.find("credential store is unavailable"), std::string::npos) << log;
  EXPECT_NE(log.find("memory"), std::string::npos) << log;
  EXPECT_EQ(log.find("old-access"), std::string::npos) << log;

  const StoredTokens first = store->load();
  EXPECT_EQ(first.access_token, "old-access");
  EXPECT_EQ(first.refresh_token, "old-refresh");
  EXPECT_EQ(first.username, "alice");
  EXPECT_EQ(first.site_base_url, SITE);
  QSettings on_disk = reread();
  EXPECT_FALSE(on_disk.contains(LEGACY_ACCESS_TOKEN_KEY));
  EXPECT_FALSE(on_disk.contains(LEGACY_REFRESH_TOKEN_KEY));
  EXPECT_FALSE(on_disk.contains(LEGACY_USERNAME_KEY));
  EXPECT_FALSE(on_disk.contains(MIGRATED_TO_KEYRING_KEY)) << "nothing was moved into a credential store";

  // Memory only: saving and clearing never reach the system store.
  store->save({"mem-access", "mem-refresh", "alice", SITE});
  EXPECT_EQ(store->load().access_token, "mem-access");
  EXPECT_EQ(in_keyring("access_token"), "keyring-access");
  store->clear();
  EXPECT_FALSE(store->load().is_authenticated());
  EXPECT_EQ(in_keyring("access_token"), "keyring-access");

  // The next run starts signed out: the legacy keys are gone.
  auto still_broken = std::make_unique<MemoryCredentialStore>(keyring);
  still_broken->fail_reads(true);
  testing::internal::CaptureStderr();
  const auto next_run = open(std::move(still_broken));
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(next_run->load().is_authenticated());
}

TEST_F(TokenStoreTest, NoCredentialStoreAtAllFallsBackToMemory) {
  class Unavailable final : public CredentialStore {
   public:
    bool available() const override { return false; }
    std::optional<std::string> read(const std::string&, const std::string&) override {
      throw CredentialStoreError("unreachable");
    }
    void write(const std::string&, const std::string&, const std::string&) override {
      throw CredentialStoreError("unreachable");
    }
    void remove(const std::string&, const std::string&) override { throw CredentialStoreError("unreachable"); }
  };
  testing::internal::CaptureStderr();
  const auto store = open(std::make_unique<Unavailable>());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(store->is_memory_only());
  EXPECT_NE(log.find("credential store is unavailable"), std::string::npos) << log;
  EXPECT_FALSE(store->load().is_authenticated());
  store->save({"a", "r", "u", SITE});
  EXPECT_EQ(store->load().refresh_token, "r");
}

}  // namespace
}  // namespace ldv::services
