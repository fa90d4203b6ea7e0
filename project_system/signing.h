#pragma once
// Ed25519 signing of package manifests (OpenSSL). The identity's private key never leaves this
// object except as the PEM text handed to the credential store; nothing here logs it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace ldv::projects {

class SigningIdentity {
 public:
  // A fresh key from the system's random source.
  static SigningIdentity generate();
  // An unencrypted PKCS#8 PEM private key; ValueError when it cannot be read or is not Ed25519.
  static SigningIdentity from_private_pem(std::string_view pem);

  // Unencrypted PKCS#8 PEM text, for the credential store only.
  std::string private_pem() const;
  // Standard Base64 (44 characters, padded) of the 32-byte raw public key.
  const std::string& public_key_b64() const { return public_key_b64_; }
  // The 64-byte pure Ed25519 signature of `message`.
  std::string sign(std::string_view message) const;

 private:
  SigningIdentity() = default;
  std::shared_ptr<void> key_;  // EVP_PKEY, kept opaque so OpenSSL stays out of this header
  std::string public_key_b64_;
};

class Ed25519PublicKey {
 public:
  // The bytes as a raw 32-byte key, else as PEM, else as DER SubjectPublicKeyInfo; only Ed25519
  // keys are accepted. Nothing when none fits.
  static std::optional<Ed25519PublicKey> parse(std::string_view bytes);
  bool verify(std::string_view message, std::string_view signature) const;
  const std::string& raw() const { return raw_; }  // 32 bytes
  // Lower-case hexadecimal SHA-256 of the raw key, as shown to users.
  std::string fingerprint() const;

 private:
  std::string raw_;
};

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);
// Strict standard Base64: only the alphabet, correct padding, length a multiple of 4; nothing
// otherwise.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace ldv::projects
