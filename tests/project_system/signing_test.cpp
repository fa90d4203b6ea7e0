// Ed25519 package signing: known-answer vectors, the public key forms a package may carry, strict
// Base64, and interoperability with the openssl command-line tool.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "project_system/signing.h"
#include "tests/project_system/store_test_support.h"

namespace ldv::projects {
namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string pem_block(const std::string& label, const std::string& der) {
  const std::string b64 = base64_encode(der);
  std::string pem = "-----BEGIN " + label + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END " + label + "-----\n";
}

// PKCS#8 of an Ed25519 seed and SubjectPublicKeyInfo of a raw key, written out by hand so that the
// known-answer tests do not lean on the code under test for their inputs.
std::string ed25519_private_pem_from_seed(const std::string& seed) {
  return pem_block("PRIVATE KEY", from_hex("302e020100300506032b657004220420") + seed);
}
std::string ed25519_spki_der(const std::string& raw) { return from_hex("302a300506032b6570032100") + raw; }

struct OtherKey {
  std::string name;
  std::string private_pem;
  std::string public_pem;
  std::string public_der;
};

OtherKey make_other_key(const std::string& name, EVP_PKEY* key) {
  OtherKey out{name, {}, {}, {}};
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  out.private_pem.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  size = BIO_get_mem_data(bio, &data);
  out.public_pem.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  unsigned char* der = nullptr;
  const int der_len = i2d_PUBKEY(key, &der);
  out.public_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(der_len));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

// Keys of other types that must never pass as an Ed25519 key (X25519 and raw Ed448 included: the
// first has the same raw size, the second the same family).
const std::vector<OtherKey>& other_keys() {
  static const std::vector<OtherKey> keys = [] {
    std::vector<OtherKey> k;
    k.push_back(make_other_key("RSA-2048", EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})));
    k.push_back(make_other_key("P-256", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")));
    k.push_back(make_other_key("X25519", EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")));
    k.push_back(make_other_key("Ed448", EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448")));
    return k;
  }();
  return keys;
}

TEST(Ed25519Signing, MatchesTheRfc8032KnownAnswers) {
  struct Vector {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.public_key);
    const SigningIdentity identity = SigningIdentity::from_private_pem(ed25519_private_pem_from_seed(from_hex(v.seed)));
    EXPECT_EQ(identity.public_key_b64(), base64_encode(from_hex(v.public_key)));
    EXPECT_EQ(identity.public_key_b64().size(), 44u);
    const std::string message = from_hex(v.message);
    EXPECT_EQ(identity.sign(message), from_hex(v.signature));
    const auto key = Ed25519PublicKey::parse(from_hex(v.public_key));
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(key->verify(message, from_hex(v.signature)));
  }
}

TEST(Ed25519Signing, GeneratedKeySurvivesItsPemAndOnlyItsSignaturesVerify) {
  const SigningIdentity identity = SigningIdentity::generate();
  const std::string pem = identity.private_pem();
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << "PKCS#8, unencrypted";
  const SigningIdentity reloaded = SigningIdentity::from_private_pem(pem);
  EXPECT_EQ(reloaded.public_key_b64(), identity.public_key_b64());
  EXPECT_NE(SigningIdentity::generate().public_key_b64(), identity.public_key_b64());

  const std::string message = R"({"files":[],"model_version":"v1","slug":"caf\u00e9"})";
  const std::string signature = reloaded.sign(message);
  ASSERT_EQ(signature.size(), 64u);
  const auto key = Ed25519PublicKey::parse(*base64_decode_strict(identity.public_key_b64()));
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->verify(message, signature));

  std::string flipped = signature;
  flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
  EXPECT_FALSE(key->verify(message, flipped));
  EXPECT_FALSE(key->verify(message + " ", signature));
  EXPECT_FALSE(key->verify(message, signature.substr(0, 63)));
  EXPECT_FALSE(key->verify(message, signature + '\0'));
  const auto stranger = Ed25519PublicKey::parse(*base64_decode_strict(SigningIdentity::generate().public_key_b64()));
  EXPECT_FALSE(stranger->verify(message, signature));
}

TEST(Ed25519Signing, PrivatePemMustBeAnUnencryptedEd25519Key) {
  std::vector<std::pair<std::string, std::string>> refused = {
      {"empty", ""},
      {"garbage", "not a key"},
      {"truncated", SigningIdentity::generate().private_pem().substr(0, 60)},
      {"public key", pem_block("PUBLIC KEY", ed25519_spki_der(std::string(32, '\x01')))},
  };
  for (const OtherKey& other : other_keys()) refused.push_back({other.name, other.private_pem});
  // An encrypted key must be refused without asking for a passphrase on the terminal.
  {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    BIO* bio = BIO_new(BIO_s_mem());
    const char passphrase[] = "secret";
    PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), passphrase, sizeof passphrase - 1, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    refused.push_back({"encrypted", std::string(data, static_cast<std::size_t>(size))});
    BIO_free(bio);
    EVP_PKEY_free(key);
  }
  for (const auto& [name, pem] : refused) {
    EXPECT_THROW(SigningIdentity::from_private_pem(pem), ValueError) << name;
  }
}

TEST(Ed25519PublicKeyParse, AcceptsRawPemAndDerEd25519KeysOnly) {
  const std::string raw = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string der = ed25519_spki_der(raw);
  const std::string pem = pem_block("PUBLIC KEY", der);
  // The package carries the key as Base64; a Base64 of the PEM text is one accepted form.
  const std::string pem_via_base64 = *base64_decode_strict(base64_encode(pem));
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"raw", raw}, {"DER", der}, {"PEM", pem}, {"Base64 of PEM", pem_via_base64}}) {
    const auto key = Ed25519PublicKey::parse(bytes);
    ASSERT_TRUE(key.has_value()) << name;
    EXPECT_EQ(key->raw(), raw) << name;
    EXPECT_EQ(key->fingerprint(), "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9") << name;
  }

  std::vector<std::pair<std::string, std::string>> refused = {
      {"empty", ""},
      {"31 bytes", raw.substr(0, 31)},
      {"33 bytes", raw + "\x01"},
      {"DER with a trailing byte", der + '\0'},
      {"truncated DER", der.substr(0, der.size() - 1)},
      {"text", "ed25519 key please"},
  };
  for (const OtherKey& other : other_keys()) {
    refused.push_back({other.name + " PEM", other.public_pem});
    refused.push_back({other.name + " DER", other.public_der});
  }
  for (const auto& [name, bytes] : refused) EXPECT_FALSE(Ed25519PublicKey::parse(bytes).has_value()) << name;
}

TEST(Base64, EncodesWithPaddingAndDecodesOnlyStrictText) {
  const std::pair<std::string, std::string> known[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}, {"\xfb\xef", "++8="}};
  for (const auto& [bytes, text] : known) {
    EXPECT_EQ(base64_encode(bytes), text);
    const auto decoded = base64_decode_strict(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(*decoded, bytes) << text;
  }

  const char* refused[] = {
      "Zm9",        // length not a multiple of 4
      "Zm9vY",      // ditto
      "Zg=",        // padding short
      "Zg",         // padding missing
      "Zg===",      // too much padding
      "Z===",       // three padding characters
      "====",       // padding only
      "Zm=v",       // padding inside a quantum
      "=m9v",       // padding first
      "Zg==Zg==",   // padding before the end
      "Zm9v!A==",   // outside the alphabet
      "Zm9-",       // URL-safe alphabet
      "Zm9_",       // URL-safe alphabet
      "Zm 9v",      // blank
      "Zm9v\n",     // line break
      "Zm9v\nZm9v", // line break inside
      "Zm9\xc3\xa9",  // non-ASCII
  };
  for (const char* text : refused) EXPECT_FALSE(base64_decode_strict(text).has_value()) << "'" << text << "'";
  EXPECT_FALSE(base64_decode_strict(std::string("Zm9v\0\0\0\0", 8)).has_value()) << "NUL characters";
}

// ---- interoperability with the openssl tool ----

int run(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Ed25519Interop, OpensslToolAndThisCodeVerifyEachOthersSignatures) {
  if (run("openssl version") != 0) GTEST_SKIP() << "the openssl command-line tool is not installed";
  ldv::test::TempDir dir;
  const auto file = [&](const char* name) { return (dir.path() / name).string(); };
  const std::string message = R"({"files":[{"path":"package.json","sha256":"00"}],"model_version":"v1","slug":"a"})";
  ldv::test::write_text(file("manifest.json"), message);
  ldv::test::write_text(file("tampered.json"), message + " ");

  // Ours, checked by openssl.
  const SigningIdentity identity = SigningIdentity::generate();
  const std::string raw = *base64_decode_strict(identity.public_key_b64());
  ldv::test::write_text(file("ours.pub.pem"), pem_block("PUBLIC KEY", ed25519_spki_der(raw)));
  ldv::test::write_text(file("ours.sig"), identity.sign(message));
  const std::string verify = "openssl pkeyutl -verify -pubin -inkey " + file("ours.pub.pem") + " -rawin -sigfile " +
                             file("ours.sig") + " -in ";
  EXPECT_EQ(run(verify + file("manifest.json")), 0);
  EXPECT_NE(run(verify + file("tampered.json")), 0);

  // openssl's, read and checked here.
  ASSERT_EQ(run("openssl genpkey -algorithm ed25519 -out " + file("theirs.pem")), 0);
  ASSERT_EQ(run("openssl pkey -in " + file("theirs.pem") + " -pubout -out " + file("theirs.pub.pem")), 0);
  ASSERT_EQ(run("openssl pkeyutl -sign -inkey " + file("theirs.pem") + " -rawin -in " + file("manifest.json") +
                " -out " + file("theirs.sig")),
            0);
  const auto read = [&](const char* name) {
    std::ifstream in(file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto key = Ed25519PublicKey::parse(read("theirs.pub.pem"));
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->verify(message, read("theirs.sig")));
  const SigningIdentity theirs = SigningIdentity::from_private_pem(read("theirs.pem"));
  EXPECT_EQ(*base64_decode_strict(theirs.public_key_b64()), key->raw());
  EXPECT_EQ(theirs.sign(message), read("theirs.sig")) << "Ed25519 signatures are deterministic";
}

}  // namespace
}  // namespace ldv::projects
