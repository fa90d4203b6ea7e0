#pragma once
// Public keys of metadata signers and the digests files are checked against (OpenSSL).
// Accepted keys: keytype "ed25519" with scheme "ed25519", and keytype "ecdsa" or
// "ecdsa-sha2-nistp256" with scheme "ecdsa-sha2-nistp256" (P-256, SHA-256, DER signatures). The
// public value is a PEM SubjectPublicKeyInfo or hex (ed25519: the 32 raw bytes; ecdsa: the
// uncompressed point). Any other key is "unsupported": it parses, and never verifies anything.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ldv::tuf {

class PublicKey {
 public:
  // From a metadata "keys" entry. Never throws for an unsupported or malformed key: such a key
  // simply cannot sign (a repository may list keys of kinds this client does not know).
  static PublicKey from_json(const nlohmann::json& key);

  bool supported() const { return static_cast<bool>(pkey_); }
  // DER SubjectPublicKeyInfo: the key's identity when counting distinct signers ("" if unsupported).
  const std::string& material() const { return material_; }
  const std::string& keytype() const { return keytype_; }
  const std::string& scheme() const { return scheme_; }
  // `signature` as raw bytes over `message`.
  bool verify(std::string_view message, std::string_view signature) const;

 private:
  std::string keytype_;
  std::string scheme_;
  std::string material_;
  std::shared_ptr<void> pkey_;  // EVP_PKEY, kept out of the header
};

// Lower-case hex digests. Algorithms: "sha256", "sha512".
bool hash_algorithm_supported(std::string_view algorithm);
std::string hex_digest(std::string_view algorithm, std::string_view bytes);

// Incremental digest over a stream (one per algorithm).
class Hasher {
 public:
  explicit Hasher(std::string_view algorithm);
  void update(const char* data, std::size_t size);
  std::string hex_final();

 private:
  std::shared_ptr<void> ctx_;  // EVP_MD_CTX
};

// Hex to bytes; false on odd length or a non-hex character.
bool decode_hex(std::string_view hex, std::string& out);
std::string encode_hex(std::string_view bytes);

}  // namespace ldv::tuf
