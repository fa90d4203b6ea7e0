#include "desktop_app/services/updater/tuf/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "desktop_app/services/updater/tuf/errors.h"

namespace ldv::tuf {
namespace {

constexpr std::string_view kPemHeader = "-----BEGIN PUBLIC KEY-----";

EVP_PKEY* pkey_from_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

EVP_PKEY* ed25519_from_raw(const std::string& raw) {
  if (raw.size() != 32) return nullptr;
  return EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()),
                                     raw.size());
}

EVP_PKEY* p256_from_point(const std::string& point) {
  if (point.size() != 65 || point[0] != 0x04) return nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (!ctx) return nullptr;
  EVP_PKEY* key = nullptr;
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  if (EVP_PKEY_fromdata_init(ctx) <= 0 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  return key;
}

bool is_p256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char name[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) return false;
  return std::string_view(name, len) == "prime256v1" || std::string_view(name, len) == "P-256";
}

const EVP_MD* digest_for(std::string_view algorithm) {
  if (algorithm == "sha256") return EVP_sha256();
  if (algorithm == "sha512") return EVP_sha512();
  return nullptr;
}

}  // namespace

PublicKey PublicKey::from_json(const nlohmann::json& key) {
  PublicKey out;
  if (!key.is_object()) return out;
  const auto text = [&](const char* name) -> std::string {
    auto it = key.find(name);
    return it != key.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out.keytype_ = text("keytype");
  out.scheme_ = text("scheme");
  auto keyval = key.find("keyval");
  if (keyval == key.end() || !keyval->is_object()) return out;
  auto pub = keyval->find("public");
  if (pub == keyval->end() || !pub->is_string()) return out;
  const std::string value = pub->get<std::string>();

  const bool ed = out.keytype_ == "ed25519" && out.scheme_ == "ed25519";
  const bool ec = (out.keytype_ == "ecdsa" || out.keytype_ == "ecdsa-sha2-nistp256") &&
                  out.scheme_ == "ecdsa-sha2-nistp256";
  if (!ed && !ec) return out;

  EVP_PKEY* pkey = nullptr;
  if (value.rfind(kPemHeader, 0) == 0) {
    pkey = pkey_from_pem(value);
  } else {
    std::string raw;
    if (decode_hex(value, raw)) pkey = ed ? ed25519_from_raw(raw) : p256_from_point(raw);
  }
  if (!pkey) return out;
  // A PEM key of another kind than the entry declares does not count as either.
  if ((ed && EVP_PKEY_get_base_id(pkey) != EVP_PKEY_ED25519) || (ec && !is_p256(pkey))) {
    EVP_PKEY_free(pkey);
    return out;
  }
  unsigned char* der = nullptr;
  const int der_len = i2d_PUBKEY(pkey, &der);
  if (der_len <= 0) {
    EVP_PKEY_free(pkey);
    return out;
  }
  out.material_.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_len));
  OPENSSL_free(der);
  out.pkey_ = std::shared_ptr<void>(pkey, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  return out;
}

bool PublicKey::verify(std::string_view message, std::string_view signature) const {
  if (!pkey_ || signature.empty()) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  EVP_PKEY* key = static_cast<EVP_PKEY*>(pkey_.get());
  const EVP_MD* md = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

bool hash_algorithm_supported(std::string_view algorithm) { return digest_for(algorithm) != nullptr; }

std::string hex_digest(std::string_view algorithm, std::string_view bytes) {
  Hasher hasher(algorithm);
  hasher.update(bytes.data(), bytes.size());
  return hasher.hex_final();
}

Hasher::Hasher(std::string_view algorithm) {
  const EVP_MD* md = digest_for(algorithm);
  if (!md) throw BadMetadataError("Unsupported hash algorithm \"" + std::string(algorithm) + "\"");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    throw RuntimeError("Could not start a digest");
  }
  ctx_ = std::shared_ptr<void>(ctx, [](void* p) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(p)); });
}

void Hasher::update(const char* data, std::size_t size) {
  if (size) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_.get()), data, size);
}

std::string Hasher::hex_final() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), digest, &len);
  return encode_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

bool decode_hex(std::string_view hex, std::string& out) {
  if (hex.size() % 2) return false;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

std::string encode_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace ldv::tuf
