#include "tests/desktop_app/updater/tuf_test_repo.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <unistd.h>

#include "common/fs.h"
#include "desktop_app/services/updater/tuf/canonical_json.h"
#include "desktop_app/services/updater/tuf/crypto.h"
#include "tests/support/site_double/site_double.h"

namespace ldv::tuf::test {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {
EVP_PKEY* key_of(const std::shared_ptr<void>& p) { return static_cast<EVP_PKEY*>(p.get()); }
}  // namespace

TestKey TestKey::generate(const std::string& kind) {
  EVP_PKEY* pkey = kind == "ed25519" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                     : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!pkey) throw std::runtime_error("key generation failed");
  TestKey key;
  key.kind_ = kind;
  key.pkey_ = std::shared_ptr<void>(pkey, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  key.keyid_ = sha256_hex(canonical_json(key.public_json(false)));
  return key;
}

json TestKey::public_json(bool hex) const {
  EVP_PKEY* pkey = key_of(pkey_);
  std::string value;
  if (hex) {
    unsigned char buf[128];
    std::size_t len = sizeof buf;
    if (kind_ == "ed25519") {
      EVP_PKEY_get_raw_public_key(pkey, buf, &len);
    } else {
      EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len);
    }
    value = encode_hex(std::string_view(reinterpret_cast<char*>(buf), len));
  } else {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, pkey);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    value.assign(data, static_cast<std::size_t>(len));
    BIO_free(bio);
  }
  const std::string type = kind_ == "ed25519" ? "ed25519" : "ecdsa-sha2-nistp256";
  return json{{"keytype", type}, {"scheme", type}, {"keyval", {{"public", value}}}};
}

std::string TestKey::sign_hex(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = kind_ == "ed25519" ? nullptr : EVP_sha256();
  std::size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, key_of(pkey_));
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return encode_hex(sig);
}

json basic_signed(const std::string& type, std::uint64_t version, const std::string& expires) {
  return json{{"_type", type}, {"spec_version", "1.0.31"}, {"version", version}, {"expires", expires}};
}

std::string envelope(const json& signed_part, const std::vector<const TestKey*>& signers) {
  const std::string canonical = canonical_json(signed_part);
  json sigs = json::array();
  for (const TestKey* key : signers) sigs.push_back({{"keyid", key->keyid()}, {"sig", key->sign_hex(canonical)}});
  return json{{"signed", signed_part}, {"signatures", sigs}}.dump();
}

std::string envelope_raw(const std::string& signed_text, const json& signatures) {
  return "{\"signed\":" + signed_text + ",\"signatures\":" + signatures.dump() + "}";
}

std::string sha256_hex(std::string_view bytes) { return hex_digest("sha256", bytes); }
std::string sha512_hex(std::string_view bytes) { return hex_digest("sha512", bytes); }

namespace {

std::vector<const TestKey*> signer_list(const TestRole& role) {
  std::vector<const TestKey*> out;
  for (const auto& k : role.signers ? *role.signers : role.keys) out.push_back(k.get());
  return out;
}

std::string finish(const TestRole& role, json signed_part) {
  if (role.tweak) role.tweak(signed_part);
  std::string text = envelope(signed_part, signer_list(role));
  if (!role.tweak_envelope) return text;
  json env = json::parse(text);
  role.tweak_envelope(env);
  return env.dump();
}

json meta_entry(std::uint64_t version, const std::string& bytes, bool with_hashes) {
  json m{{"version", version}};
  if (with_hashes) {
    m["length"] = bytes.size();
    m["hashes"] = {{"sha256", sha256_hex(bytes)}};
  }
  return m;
}

}  // namespace

TestRepo::TestRepo(site_double::SiteDouble& site, const std::string& key_kind) : site_(site) {
  static std::atomic<int> counter{0};
  staging_ = fs::temp_directory_path() / ("ldv-tuf-stage-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(counter++));
  fs::create_directories(staging_);
  for (TestRole* role : {&root, &timestamp, &snapshot, &targets})
    role->keys.push_back(std::make_shared<TestKey>(TestKey::generate(key_kind)));
}

TestRepo::~TestRepo() {
  std::error_code ignored;
  fs::remove_all(staging_, ignored);
}

std::string TestRepo::root_bytes() const {
  json s = basic_signed("root", root.version, root.expires);
  s["consistent_snapshot"] = consistent;
  json keys = json::object();
  json roles = json::object();
  const std::pair<const char*, const TestRole*> all[] = {
      {"root", &root}, {"timestamp", &timestamp}, {"snapshot", &snapshot}, {"targets", &targets}};
  for (const auto& [name, role] : all) {
    json ids = json::array();
    for (const auto& k : role->keys) {
      keys[k->keyid()] = k->public_json();
      ids.push_back(k->keyid());
    }
    roles[name] = {{"keyids", ids}, {"threshold", role->threshold}};
  }
  s["keys"] = keys;
  s["roles"] = roles;
  return finish(root, s);
}

std::string TestRepo::targets_bytes() const {
  json s = basic_signed("targets", targets.version, targets.expires);
  json t = json::object();
  for (const auto& [name, content] : files)
    t[name] = {{"length", content.size()}, {"hashes", {{"sha256", sha256_hex(content)}, {"sha512", sha512_hex(content)}}}};
  s["targets"] = t;
  return finish(targets, s);
}

std::string TestRepo::snapshot_bytes(const std::string& targets_json) const {
  json s = basic_signed("snapshot", snapshot.version, snapshot.expires);
  s["meta"] = {{"targets.json", meta_entry(targets.version, targets_json, meta_hashes)}};
  return finish(snapshot, s);
}

std::string TestRepo::timestamp_bytes(const std::string& snapshot_json) const {
  json s = basic_signed("timestamp", timestamp.version, timestamp.expires);
  s["meta"] = {{"snapshot.json", meta_entry(snapshot.version, snapshot_json, meta_hashes)}};
  return finish(timestamp, s);
}

std::string TestRepo::publish_root() {
  const std::string bytes = root_bytes();
  put_metadata(std::to_string(root.version) + ".root.json", bytes);
  last["root"] = bytes;
  return bytes;
}

void TestRepo::publish() {
  const std::string t = targets_bytes();
  const std::string s = snapshot_bytes(t);
  const std::string ts = timestamp_bytes(s);
  put_metadata(consistent ? std::to_string(targets.version) + ".targets.json" : "targets.json", t);
  put_metadata(consistent ? std::to_string(snapshot.version) + ".snapshot.json" : "snapshot.json", s);
  put_metadata("timestamp.json", ts);
  last["targets"] = t;
  last["snapshot"] = s;
  last["timestamp"] = ts;
  for (const auto& [name, content] : files) {
    auto served = served_overrides.find(name);
    const std::string& bytes = served != served_overrides.end() ? served->second : content;
    if (consistent) {
      put_target(sha256_hex(content) + "." + name, bytes);
      put_target(sha512_hex(content) + "." + name, bytes);
    } else {
      put_target(name, bytes);
    }
  }
}

void TestRepo::put_metadata(const std::string& name, const std::string& bytes) {
  const fs::path file = staging_ / "file";
  write_file_bytes(file, bytes);
  site_.put_update_file("metadata/" + name, file);
}

void TestRepo::put_target(const std::string& name, const std::string& bytes) {
  const fs::path file = staging_ / "file";
  write_file_bytes(file, bytes);
  site_.put_update_file("targets/" + name, file);
}

}  // namespace ldv::tuf::test
