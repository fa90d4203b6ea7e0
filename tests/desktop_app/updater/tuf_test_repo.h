#pragma once
// Test repositories for the update client: signing keys (ed25519, ecdsa P-256) made with OpenSSL,
// metadata written and signed here, files served by the site double under /app-updates/.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ldv::site_double {
class SiteDouble;
}

namespace ldv::tuf::test {

class TestKey {
 public:
  static TestKey generate(const std::string& kind);  // "ed25519" or "ecdsa"
  // {"keytype", "scheme", "keyval": {"public"}}: PEM (as the Node tools write it) or hex.
  nlohmann::json public_json(bool hex = false) const;
  std::string sign_hex(std::string_view message) const;
  const std::string& keyid() const { return keyid_; }
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
  std::string keyid_;
  std::shared_ptr<void> pkey_;
};

// {"_type", "spec_version", "version", "expires"}.
nlohmann::json basic_signed(const std::string& type, std::uint64_t version, const std::string& expires);
// {"signed": ..., "signatures": [...]} signed over the canonical form by each key, as text.
std::string envelope(const nlohmann::json& signed_part, const std::vector<const TestKey*>& signers);
std::string envelope_raw(const std::string& signed_text, const nlohmann::json& signatures);

struct TestRole {
  std::vector<std::shared_ptr<TestKey>> keys;  // listed for the role in the root
  std::uint64_t threshold = 1;
  std::uint64_t version = 1;
  std::string expires = "2030-03-01T00:00:00Z";
  std::optional<std::vector<std::shared_ptr<TestKey>>> signers;  // default: keys
  std::function<void(nlohmann::json& signed_part)> tweak;        // before signing
  std::function<void(nlohmann::json& envelope)> tweak_envelope;  // after signing
};

class TestRepo {
 public:
  TestRepo(site_double::SiteDouble& site, const std::string& key_kind = "ed25519");
  // The staging directory goes with the repository; one owner, so no copies.
  ~TestRepo();
  TestRepo(const TestRepo&) = delete;
  TestRepo& operator=(const TestRepo&) = delete;

  TestRole root, timestamp, snapshot, targets;
  bool consistent = false;
  bool meta_hashes = true;                   // length and hashes in the timestamp's and snapshot's meta
  std::map<std::string, std::string> files;  // target name → signed content
  std::map<std::string, std::string> served_overrides;  // target name → bytes actually served

  std::string root_bytes() const;
  std::string targets_bytes() const;
  std::string snapshot_bytes(const std::string& targets_json) const;
  std::string timestamp_bytes(const std::string& snapshot_json) const;

  // {version}.root.json from the current root state.
  std::string publish_root();
  // targets, snapshot and timestamp from the current state (names per `consistent`), and the files.
  void publish();
  std::map<std::string, std::string> last;  // role → bytes of its last publish

  void put_metadata(const std::string& name, const std::string& bytes);
  void put_target(const std::string& name, const std::string& bytes);

 private:
  site_double::SiteDouble& site_;
  std::filesystem::path staging_;
};

std::string sha256_hex(std::string_view bytes);
std::string sha512_hex(std::string_view bytes);

}  // namespace ldv::tuf::test
