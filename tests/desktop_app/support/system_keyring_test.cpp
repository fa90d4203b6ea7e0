// The qtkeychain store against a real Secret Service keyring. The checks run in a child process of
// this test executable inside tests/desktop_app/support/private_keyring.sh: a private D-Bus session
// with its own unlocked GNOME keyring and private HOME/XDG directories, so the user's keyring is
// never touched.
#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_app/services/credential_store.h"
#include "desktop_app/services/signing.h"
#include "desktop_app/services/token_store.h"

namespace ldv::services {
namespace {

constexpr const char* MODE_VARIABLE = "LDV_KEYRING_TEST_MODE";
constexpr const char* SERVICE = "ldv-test.invalid";

struct ChildResult {
  int exit_code = -1;
  QString output;
};

// Runs this executable again with one test selected, through `wrapper` when given.
ChildResult run_child(const QString& test, const QString& mode, const QStringList& wrapper,
                      const QProcessEnvironment& extra = {}) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(MODE_VARIABLE, mode);
  for (const QString& key : extra.keys()) env.insert(key, extra.value(key));
  QStringList command = wrapper;
  command << QCoreApplication::applicationFilePath() << "--gtest_filter=" + test;
  QProcess child;
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(command.takeFirst(), command);
  ChildResult result;
  if (!child.waitForFinished(120000)) {
    child.kill();
    child.waitForFinished();
    result.output = "timed out\n" + QString::fromUtf8(child.readAll());
    return result;
  }
  result.output = QString::fromUtf8(child.readAll());
  result.exit_code = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
  return result;
}

bool in_mode(const char* mode) { return qEnvironmentVariable(MODE_VARIABLE) == mode; }

TEST(SystemCredentialStore, StoresReadsAndDeletesOnAPrivateKeyring) {
  if (!in_mode("keyring")) {
    const QString wrapper = LDV_TEST_SOURCE_ROOT "/tests/desktop_app/support/private_keyring.sh";
    const ChildResult child =
        run_child("SystemCredentialStore.StoresReadsAndDeletesOnAPrivateKeyring", "keyring", {wrapper});
    if (child.exit_code == 77) GTEST_SKIP() << "no GNOME keyring on this system: " << child.output.toStdString();
    EXPECT_EQ(child.exit_code, 0) << child.output.toStdString();
    return;
  }
  // Inside the wrapper only: never against the user's own keyring.
  ASSERT_FALSE(qEnvironmentVariableIsEmpty("LDV_PRIVATE_KEYRING")) << "not inside private_keyring.sh";

  const auto store = make_system_credential_store();
  ASSERT_TRUE(store->available());
  EXPECT_FALSE(store->read(SERVICE, "token").has_value());
  const std::string value = "t\xc3\xb6ken with\nnewline \xf0\x9f\x98\x80";
  store->write(SERVICE, "token", value);
  EXPECT_EQ(store->read(SERVICE, "token"), value);
  store->write(SERVICE, "token", "");
  EXPECT_EQ(store->read(SERVICE, "token"), "") << "an empty text is stored as such";
  EXPECT_FALSE(store->read(SERVICE, "other").has_value());
  EXPECT_FALSE(store->read("other-service.invalid", "token").has_value());

  // From threads without an event loop of their own, at the same time, and from a QThread.
  store->write(SERVICE, "shared", "same");
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (store->read(SERVICE, "shared") == std::optional<std::string>("same")) ++good;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 3);
  std::optional<std::string> from_qthread;
  QThread* qthread = QThread::create([&] { from_qthread = store->read(SERVICE, "shared"); });
  qthread->start();
  ASSERT_TRUE(qthread->wait(30000));
  delete qthread;
  EXPECT_EQ(from_qthread, "same");

  store->remove(SERVICE, "token");
  EXPECT_FALSE(store->read(SERVICE, "token").has_value());
  store->remove(SERVICE, "token");  // deleting what is not there is not an error

  // A second store object sees the same keyring; the signing key is created once and reused.
  const projects::SigningIdentity first = get_or_create_signing_identity();
  const auto pem = make_system_credential_store()->read(keyring_service_name(), SIGNING_KEY_ACCOUNT);
  ASSERT_TRUE(pem.has_value());
  EXPECT_EQ(projects::SigningIdentity::from_private_pem(*pem).public_key_b64(), first.public_key_b64());
  EXPECT_EQ(get_or_create_signing_identity().public_key_b64(), first.public_key_b64());
}

TEST(SystemCredentialStore, IsUnavailableWithoutASessionBus) {
  if (!in_mode("no-bus")) {
    QProcessEnvironment env;
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ldv-test-bus");
    const ChildResult child = run_child("SystemCredentialStore.IsUnavailableWithoutASessionBus", "no-bus", {}, env);
    EXPECT_EQ(child.exit_code, 0) << child.output.toStdString();
    return;
  }
  const auto store = make_system_credential_store();
  EXPECT_FALSE(store->available());
  EXPECT_THROW(store->read(SERVICE, "token"), CredentialStoreError);
  EXPECT_THROW(store->write(SERVICE, "token", "secret-value"), CredentialStoreError);
  try {
    store->write(SERVICE, "token", "secret-value");
  } catch (const CredentialStoreError& e) {
    EXPECT_EQ(std::string(e.what()).find("secret-value"), std::string::npos) << e.what();
  }
  std::vector<std::string> lines;
  const projects::SigningIdentity identity =
      get_or_create_signing_identity(*store, [&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(identity.public_key_b64().size(), 44u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ephemeral"), std::string::npos) << lines[0];
}

TEST(SystemKeyringTokenStore, MigratesAndRoundTripsThroughAPrivateKeyring) {
  if (!in_mode("token-keyring")) {
    const QString wrapper = LDV_TEST_SOURCE_ROOT "/tests/desktop_app/support/private_keyring.sh";
    const ChildResult child =
        run_child("SystemKeyringTokenStore.MigratesAndRoundTripsThroughAPrivateKeyring", "token-keyring", {wrapper});
    if (child.exit_code == 77) GTEST_SKIP() << "no GNOME keyring on this system: " << child.output.toStdString();
    EXPECT_EQ(child.exit_code, 0) << child.output.toStdString();
    return;
  }
  ASSERT_FALSE(qEnvironmentVariableIsEmpty("LDV_PRIVATE_KEYRING")) << "not inside private_keyring.sh";
  constexpr const char* SITE = "https://site.example";
  QTemporaryDir dir;
  QSettings settings(dir.filePath("settings.ini"), QSettings::IniFormat);
  settings.setValue(LEGACY_ACCESS_TOKEN_KEY, "legacy-access");
  settings.setValue(LEGACY_REFRESH_TOKEN_KEY, "legacy-refresh");
  settings.setValue(LEGACY_USERNAME_KEY, "alice");

  const auto store = make_token_store(make_system_credential_store(), settings, SERVICE, SITE);
  ASSERT_FALSE(store->is_memory_only());
  EXPECT_EQ(store->load().access_token, "legacy-access");
  EXPECT_FALSE(settings.contains(LEGACY_ACCESS_TOKEN_KEY));
  EXPECT_EQ(settings.value(MIGRATED_TO_KEYRING_KEY).toString(), "1");

  store->save({"a\xc3\xa7" "cess", "", "zo\xc3\xab", SITE});
  // Another store object (a later run) reads the same entries from the keyring.
  const auto later = make_token_store(make_system_credential_store(), settings, SERVICE, SITE);
  const StoredTokens loaded = later->load();
  EXPECT_EQ(loaded.access_token, "a\xc3\xa7" "cess");
  EXPECT_EQ(loaded.refresh_token, "");
  EXPECT_EQ(loaded.username, "zo\xc3\xab");
  EXPECT_EQ(loaded.site_base_url, SITE);
  EXPECT_EQ(make_system_credential_store()->read(SERVICE, "refresh_token"), "") << "an empty text is stored";
  later->clear();
  EXPECT_FALSE(store->load().is_authenticated());
  EXPECT_FALSE(make_system_credential_store()->read(SERVICE, "access_token").has_value());
}

TEST(SystemKeyringTokenStore, KeepsTokensInMemoryWithoutASessionBus) {
  if (!in_mode("token-no-bus")) {
    QProcessEnvironment env;
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ldv-test-bus");
    const ChildResult child =
        run_child("SystemKeyringTokenStore.KeepsTokensInMemoryWithoutASessionBus", "token-no-bus", {}, env);
    EXPECT_EQ(child.exit_code, 0) << child.output.toStdString();
    EXPECT_TRUE(child.output.contains("credential store is unavailable")) << child.output.toStdString();
    EXPECT_FALSE(child.output.contains("legacy-access")) << child.output.toStdString();
    return;
  }
  QTemporaryDir dir;
  QSettings settings(dir.filePath("settings.ini"), QSettings::IniFormat);
  settings.setValue(LEGACY_ACCESS_TOKEN_KEY, "legacy-access");
  const auto store = make_token_store(make_system_credential_store(), settings, SERVICE, "https://site.example");
  EXPECT_TRUE(store->is_memory_only());
  EXPECT_EQ(store->load().access_token, "legacy-access");
  EXPECT_FALSE(settings.contains(LEGACY_ACCESS_TOKEN_KEY));
  EXPECT_FALSE(settings.contains(MIGRATED_TO_KEYRING_KEY));
  store->save({"run-only", "r", "u", "https://site.example"});
  EXPECT_EQ(store->load().access_token, "run-only");
}

}  // namespace
}  // namespace ldv::services
