// The installation's signing identity over a credential store: created once and reused, replaced
// when the stored key is unreadable, and never overwritten when the store could not be read.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_app/services/credential_store.h"
#include "desktop_app/services/signing.h"

namespace ldv::services {
namespace {

struct Logged {
  std::vector<std::string> lines;
  SigningLog sink() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

std::optional<std::string> stored_key(MemoryCredentialStore store) {
  store.fail_reads(false);
  return store.read(keyring_service_name(), SIGNING_KEY_ACCOUNT);
}

bool signs_verifiably(const projects::SigningIdentity& identity) {
  const auto key = projects::Ed25519PublicKey::parse(*projects::base64_decode_strict(identity.public_key_b64()));
  return key && key->verify("manifest", identity.sign("manifest"));
}

std::string p256_private_pem() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

TEST(SigningIdentityStore, CreatesTheKeyOnceAndReusesIt) {
  MemoryCredentialStore store;
  Logged log;
  const projects::SigningIdentity first = get_or_create_signing_identity(store, log.sink());
  const auto pem = stored_key(store);
  ASSERT_TRUE(pem.has_value());
  EXPECT_EQ(pem->rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(projects::SigningIdentity::from_private_pem(*pem).public_key_b64(), first.public_key_b64());

  const projects::SigningIdentity second = get_or_create_signing_identity(store, log.sink());
  EXPECT_EQ(second.public_key_b64(), first.public_key_b64());
  EXPECT_EQ(stored_key(store), pem);
  EXPECT_TRUE(signs_verifiably(second));
  EXPECT_TRUE(log.lines.empty()) << log.lines.front();
}

TEST(SigningIdentityStore, ReplacesAnUnreadableStoredKeyWithTheLogLine) {
  struct Case {
    const char* name;
    std::string stored;
    std::string reason;
  };
  const Case cases[] = {
      {"not PEM", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "Signing key is not a readable PEM private key"},
      {"empty", "", "Signing key is not a readable PEM private key"},
      {"P-256 key", p256_private_pem(), "Signing key is not an Ed25519 key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryCredentialStore store;
    store.write(keyring_service_name(), SIGNING_KEY_ACCOUNT, c.stored);
    Logged log;
    const projects::SigningIdentity identity = get_or_create_signing_identity(store, log.sink());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "Stored signing key is unreadable (" + c.reason + "); generating a new one.");
    const auto pem = stored_key(store);
    ASSERT_TRUE(pem.has_value());
    EXPECT_EQ(projects::SigningIdentity::from_private_pem(*pem).public_key_b64(), identity.public_key_b64());
    EXPECT_TRUE(signs_verifiably(identity));
    // The replacement is reused from then on, silently.
    EXPECT_EQ(get_or_create_signing_identity(store, log.sink()).public_key_b64(), identity.public_key_b64());
    EXPECT_EQ(log.lines.size(), 1u);
  }
}

TEST(SigningIdentityStore, FailedWriteGivesAWorkingEphemeralKey) {
  MemoryCredentialStore store;
  store.fail_writes(true);
  Logged log;
  const projects::SigningIdentity identity = get_or_create_signing_identity(store, log.sink());
  EXPECT_TRUE(signs_verifiably(identity));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            "Failed to persist signing key in keyring (Credential store write failed (simulated)); using ephemeral key.");
  EXPECT_FALSE(stored_key(store).has_value());
}

TEST(SigningIdentityStore, FailedReadNeverOverwritesTheStoredKey) {
  MemoryCredentialStore store;
  const projects::SigningIdentity kept = get_or_create_signing_identity(store);
  const auto kept_pem = stored_key(store);

  for (const bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "a key is stored" : "nothing is stored");
    MemoryCredentialStore failing;
    if (stored) failing.write(keyring_service_name(), SIGNING_KEY_ACCOUNT, *kept_pem);
    failing.fail_reads(true);
    Logged log;
    const projects::SigningIdentity ephemeral = get_or_create_signing_identity(failing, log.sink());
    EXPECT_NE(ephemeral.public_key_b64(), kept.public_key_b64());
    EXPECT_TRUE(signs_verifiably(ephemeral));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0],
              "Could not read signing key from keyring (Credential store read failed (simulated)); using ephemeral key.");
    // A copy shares the entries but not the failure switch: it shows what is really stored.
    EXPECT_EQ(stored_key(failing), stored ? kept_pem : std::nullopt);
  }
}

// A store that reports no keyring at all and fails the test if it is used anyway.
class NoStore final : public CredentialStore {
 public:
  bool available() const override { return false; }
  std::optional<std::string> read(const std::string&, const std::string&) override {
    ADD_FAILURE() << "read on an unavailable store";
    return std::nullopt;
  }
  void write(const std::string&, const std::string&, const std::string&) override {
    ADD_FAILURE() << "write on an unavailable store";
  }
  void remove(const std::string&, const std::string&) override { ADD_FAILURE() << "remove on an unavailable store"; }
};

TEST(SigningIdentityStore, NoStoreGivesAnEphemeralKeyWithAWarning) {
  NoStore store;
  Logged log;
  const projects::SigningIdentity first = get_or_create_signing_identity(store, log.sink());
  const projects::SigningIdentity second = get_or_create_signing_identity(store, log.sink());
  EXPECT_TRUE(signs_verifiably(first));
  EXPECT_NE(first.public_key_b64(), second.public_key_b64());
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[0].find("ephemeral"), std::string::npos) << log.lines[0];
}

TEST(MemoryCredentialStore, CopiesShareEntriesButNotFailureSwitches) {
  MemoryCredentialStore store;
  MemoryCredentialStore copy = store;
  store.write("svc", "a", "one");
  EXPECT_EQ(copy.read("svc", "a"), "one");
  EXPECT_FALSE(copy.read("other", "a").has_value());
  copy.write("svc", "a", "");
  EXPECT_EQ(store.read("svc", "a"), "") << "an empty text is stored as such";
  store.fail_reads(true);
  EXPECT_THROW(store.read("svc", "a"), CredentialStoreError);
  EXPECT_EQ(copy.read("svc", "a"), "");
  copy.remove("svc", "a");
  copy.remove("svc", "missing");
  store.fail_reads(false);
  EXPECT_FALSE(store.read("svc", "a").has_value());
  store.fail_writes(true);
  EXPECT_THROW(store.write("svc", "a", "x"), CredentialStoreError);
  EXPECT_THROW(store.remove("svc", "a"), CredentialStoreError);
  EXPECT_FALSE(copy.read("svc", "a").has_value());
}

}  // namespace
}  // namespace ldv::services
