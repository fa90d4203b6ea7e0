#include "project_system/signing.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>

namespace ldv::projects {
namespace {

constexpr std::size_t RAW_KEY_BYTES = 32;
constexpr std::size_t SIGNATURE_BYTES = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Failed parses leave entries on OpenSSL's per-thread error queue; drop them so that they do not
// surface in some unrelated later call.
struct ClearErrorsOnExit {
  ~ClearErrorsOnExit() { ERR_clear_error(); }
};

// An encrypted PEM key would otherwise make OpenSSL ask for a passphrase on the terminal.
int refuse_passphrase(char*, int, int, void*) { return -1; }

BioPtr memory_bio(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

EVP_PKEY* as_pkey(const std::shared_ptr<void>& key) { return static_cast<EVP_PKEY*>(key.get()); }

std::string raw_public_key(EVP_PKEY* key) {
  std::string raw(RAW_KEY_BYTES, '\0');
  std::size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 ||
      len != RAW_KEY_BYTES) {
    throw RuntimeError("Could not read the signing key's public half");
  }
  return raw;
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0F]);
  }
  return out;
}

constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

SigningIdentity SigningIdentity::generate() {
  ClearErrorsOnExit clear;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) throw RuntimeError("Could not generate a signing key");
  SigningIdentity identity;
  identity.key_ = std::shared_ptr<void>(key, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  identity.public_key_b64_ = base64_encode(raw_public_key(key));
  return identity;
}

SigningIdentity SigningIdentity::from_private_pem(std::string_view pem) {
  ClearErrorsOnExit clear;
  BioPtr bio = memory_bio(pem);
  if (!bio) throw ValueError("Signing key is not a readable PEM private key");
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_passphrase, nullptr));
  if (!key) throw ValueError("Signing key is not a readable PEM private key");
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) throw ValueError("Signing key is not an Ed25519 key");
  SigningIdentity identity;
  identity.public_key_b64_ = base64_encode(raw_public_key(key.get()));
  identity.key_ = std::shared_ptr<void>(key.release(), [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  return identity;
}

std::string SigningIdentity::private_pem() const {
  ClearErrorsOnExit clear;
  BioPtr bio(BIO_new(BIO_s_mem()));
  // PEM_write_bio_PrivateKey writes PKCS#8 ("BEGIN PRIVATE KEY"), unencrypted without a cipher.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), as_pkey(key_), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw RuntimeError("Could not encode the signing key");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<std::size_t>(size));
  // The memory BIO's buffer held the key; wipe it before it goes back to the allocator.
  OPENSSL_cleanse(data, static_cast<std::size_t>(size));
  return pem;
}

std::string SigningIdentity::sign(std::string_view message) const {
  ClearErrorsOnExit clear;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::string signature(SIGNATURE_BYTES, '\0');
  std::size_t len = signature.size();
  // Pure Ed25519 hashes internally: no digest is named and the message goes in one piece.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, as_pkey(key_)) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != SIGNATURE_BYTES) {
    throw RuntimeError("Could not sign the package manifest");
  }
  return signature;
}

std::optional<Ed25519PublicKey> Ed25519PublicKey::parse(std::string_view bytes) {
  ClearErrorsOnExit clear;
  PkeyPtr key;
  if (bytes.size() == RAW_KEY_BYTES) {
    key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  }
  if (!key) {
    if (BioPtr bio = memory_bio(bytes)) {
      key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, refuse_passphrase, nullptr));
    }
  }
  if (!key && !bytes.empty() && bytes.size() <= static_cast<std::size_t>(INT32_MAX)) {
    const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* cursor = begin;
    key.reset(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(bytes.size())));
    // Trailing bytes after the structure mean this was not one DER public key.
    if (key && cursor != begin + bytes.size()) key.reset();
  }
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return std::nullopt;
  Ed25519PublicKey result;
  try {
    result.raw_ = raw_public_key(key.get());
  } catch (const RuntimeError&) {
    return std::nullopt;
  }
  return result;
}

bool Ed25519PublicKey::verify(std::string_view message, std::string_view signature) const {
  ClearErrorsOnExit clear;
  if (signature.size() != SIGNATURE_BYTES) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(raw_.data()), raw_.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string Ed25519PublicKey::fingerprint() const {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(raw_.data(), raw_.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    throw RuntimeError("Could not hash the public key");
  }
  return to_hex(digest.data(), len);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out.push_back(BASE64_ALPHABET[(n >> 18) & 63]);
    out.push_back(BASE64_ALPHABET[(n >> 12) & 63]);
    out.push_back(BASE64_ALPHABET[(n >> 6) & 63]);
    out.push_back(BASE64_ALPHABET[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out.push_back(BASE64_ALPHABET[(n >> 18) & 63]);
    out.push_back(BASE64_ALPHABET[(n >> 12) & 63]);
    out.push_back(rest == 2 ? BASE64_ALPHABET[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = (text[text.size() - 2] == '=') ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t data_chars = last ? 4 - padding : 4;
    std::uint32_t n = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int value = 0;
      if (j < data_chars) {
        value = base64_value(text[i + j]);
        // Anything outside the alphabet, including '=' before the final padding, is refused.
        if (value < 0) return std::nullopt;
      }
      n = (n << 6) | static_cast<std::uint32_t>(value);
    }
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (data_chars >= 3) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (data_chars == 4) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

}  // namespace ldv::projects
