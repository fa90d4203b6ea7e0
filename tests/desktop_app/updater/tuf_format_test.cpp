// Canonical JSON, key forms, metadata parsing rules and release selection: the pieces whose
// faults would let a wrong signature count or a wrong archive be offered.
#include <gtest/gtest.h>

#include "desktop_app/services/updater/tuf/canonical_json.h"
#include "desktop_app/services/updater/tuf/crypto.h"
#include "desktop_app/services/updater/tuf/errors.h"
#include "desktop_app/services/updater/tuf/metadata.h"
#include "desktop_app/services/updater/tuf/release_selection.h"
#include "tests/desktop_app/updater/tuf_test_repo.h"

namespace ldv::tuf {
namespace {

using nlohmann::json;
using test::TestKey;

TEST(TufCanonicalJson, SortsKeysEscapesOnlyQuoteAndBackslashAndRefusesFloats) {
  const json value = json::parse(R"({"b": [1, -2, true, null], "a": "x\"y\\z\n\u00e9\t", "A": {"d": 0, "c": "é"}})");
  EXPECT_EQ(canonical_json(value),
            "{\"A\":{\"c\":\"\xC3\xA9\",\"d\":0},\"a\":\"x\\\"y\\\\z\n\xC3\xA9\t\",\"b\":[1,-2,true,null]}");
  EXPECT_THROW(canonical_json(json::parse(R"({"a": {"b": [1.0]}})")), BadMetadataError);
  EXPECT_THROW(canonical_json(json::parse(R"({"a": 1e3})")), BadMetadataError);
  EXPECT_EQ(canonical_json(json::parse("18446744073709551615")), "18446744073709551615");
}

TEST(TufMetadata, FloatsAnywhereInTheSignedPartMakeMetadataInvalid) {
  auto key = TestKey::generate("ed25519");
  json signed_part = test::basic_signed("timestamp", 1, "2030-02-01T00:00:00Z");
  signed_part["meta"] = {{"snapshot.json", {{"version", 1}}}};
  EXPECT_NO_THROW(parse_metadata(test::envelope(signed_part, {&key}), "timestamp"));
  signed_part["custom"] = {{"ratio", 0.5}};
  EXPECT_THROW(parse_metadata(test::envelope_raw(signed_part.dump(), {}), "timestamp"), BadMetadataError);
}

TEST(TufMetadata, RefusesMalformedMetadata) {
  const auto with = [](const std::function<void(json&)>& change) {
    json s = test::basic_signed("timestamp", 1, "2030-02-01T00:00:00Z");
    s["meta"] = {{"snapshot.json", {{"version", 1}}}};
    change(s);
    return json{{"signed", s}, {"signatures", json::array()}}.dump();
  };
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"not json", "{\"signed\":"},
      {"wrong type", with([](json& s) { s["_type"] = "snapshot"; })},
      {"negative version", with([](json& s) { s["version"] = -1; })},
      {"version zero", with([](json& s) { s["version"] = 0; })},
      {"version as text", with([](json& s) { s["version"] = "1"; })},
      {"float version", with([](json& s) { s["version"] = 1.0; })},
      {"expiry without zone", with([](json& s) { s["expires"] = "2030-02-01T00:00:00"; })},
      {"expiry on 30 February", with([](json& s) { s["expires"] = "2030-02-30T00:00:00Z"; })},
      {"spec version 2", with([](json& s) { s["spec_version"] = "2.0.0"; })},
      {"no snapshot meta", with([](json& s) { s["meta"] = json::object(); })},
      {"negative length", with([](json& s) { s["meta"]["snapshot.json"]["length"] = -5; })},
      {"hash not hex", with([](json& s) { s["meta"]["snapshot.json"]["hashes"] = {{"sha256", "zz"}}; })},
  };
  for (const auto& c : cases) EXPECT_THROW(parse_metadata(c.bytes, "timestamp"), BadMetadataError) << c.what;
}

TEST(TufMetadata, ExpiryAcceptsFractionsAndCountsTheInstantItselfAsExpired) {
  const auto t = parse_utc_time("2030-01-01T00:00:00Z");
  const auto f = parse_utc_time("2030-01-01T00:00:00.500Z");
  ASSERT_TRUE(t && f);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*f - *t).count(), 500);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(), 1893456000);
  Metadata md;
  md.expires = *t;
  EXPECT_TRUE(md.expired_at(*t));
  EXPECT_FALSE(md.expired_at(*t - std::chrono::seconds(1)));
}

// Every key form the repositories write verifies; the same key in PEM and hex is one signer.
TEST(TufKeys, PemAndHexFormsOfBothKeyTypesVerifyAndShareTheirIdentity) {
  for (const char* kind : {"ed25519", "ecdsa"}) {
    SCOPED_TRACE(kind);
    auto key = TestKey::generate(kind);
    const PublicKey pem = PublicKey::from_json(key.public_json(false));
    const PublicKey hex = PublicKey::from_json(key.public_json(true));
    ASSERT_TRUE(pem.supported());
    ASSERT_TRUE(hex.supported());
    EXPECT_EQ(pem.material(), hex.material());
    std::string sig;
    ASSERT_TRUE(decode_hex(key.sign_hex("message"), sig));
    EXPECT_TRUE(pem.verify("message", sig));
    EXPECT_TRUE(hex.verify("message", sig));
    EXPECT_FALSE(hex.verify("messagf", sig));
  }
  // keytype "ecdsa" is the older spelling of the same key kind.
  auto ec = TestKey::generate("ecdsa");
  json old_style = ec.public_json(false);
  old_style["keytype"] = "ecdsa";
  EXPECT_TRUE(PublicKey::from_json(old_style).supported());
}

TEST(TufKeys, OtherKeyKindsAndMismatchedDeclarationsNeverVerify) {
  auto ed = TestKey::generate("ed25519");
  auto ec = TestKey::generate("ecdsa");
  std::string ed_sig, ec_sig;
  ASSERT_TRUE(decode_hex(ed.sign_hex("m"), ed_sig));
  ASSERT_TRUE(decode_hex(ec.sign_hex("m"), ec_sig));
  json rsa = ed.public_json(false);
  rsa["keytype"] = "rsa";
  rsa["scheme"] = "rsassa-pss-sha256";
  json ed_as_ecdsa = ed.public_json(false);  // an ed25519 PEM declared as ecdsa
  ed_as_ecdsa["keytype"] = "ecdsa-sha2-nistp256";
  ed_as_ecdsa["scheme"] = "ecdsa-sha2-nistp256";
  json wrong_scheme = ec.public_json(false);
  wrong_scheme["scheme"] = "ecdsa-sha2-nistp384";
  json garbage = ed.public_json(true);
  garbage["keyval"]["public"] = "abcd";
  for (const json& k : {rsa, ed_as_ecdsa, wrong_scheme, garbage}) {
    const PublicKey key = PublicKey::from_json(k);
    EXPECT_FALSE(key.supported()) << k.dump();
    EXPECT_FALSE(key.verify("m", ed_sig));
    EXPECT_FALSE(key.verify("m", ec_sig));
  }
}

TEST(TufReleases, NamesSplitAtTheLastDashBeforeADottedNumber) {
  struct Case {
    const char* name;
    const char* app;  // nullptr: not a release name
    const char* version;
  } cases[] = {
      {"Ludovane-linux-1.2.0.zip", "Ludovane-linux", "1.2.0"},
      {"Ludovane-1.2.0.zip", "Ludovane", "1.2.0"},
      {"Ludovane-win32-10.0.1.zip", "Ludovane-win32", "10.0.1"},
      {"Ludovane-linux-1.3.0-rc1.zip", "Ludovane-linux", "1.3.0-rc1"},
      {"Ludovane-linux-2.zip", nullptr, nullptr},
      {"Ludovane-linux-1.2.0.tar.gz", nullptr, nullptr},
      {"Ludovane.zip", nullptr, nullptr},
      {"-1.2.zip", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_release_name(c.name);
    if (!c.app) {
      EXPECT_FALSE(parsed) << c.name;
      continue;
    }
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->app_name, c.app) << c.name;
    EXPECT_EQ(parsed->version, c.version) << c.name;
  }
}

TEST(TufReleases, NewestReleaseAboveTheCurrentVersionForThisAppOnly) {
  const auto t = [](const std::string& name) { return TargetInfo{name, 1, {{"sha256", "00"}}, nullptr}; };
  const std::vector<TargetInfo> targets = {
      t("Ludovane-linux-1.2.0.zip"),  t("Ludovane-linux-1.10.0.zip"), t("Ludovane-linux-1.9.3.zip"),
      t("Ludovane-linux-2.0.0-rc1.zip"), t("Ludovane-win32-3.0.0.zip"), t("Ludovane-3.1.0.zip"),
      t("notes-9.9.9.txt")};
  struct Case {
    const char* app;
    const char* current;
    const char* expected;  // nullptr: nothing offered
  } cases[] = {
      {"Ludovane-linux", "1.2.0", "1.10.0"},  // numeric, not text, order
      {"Ludovane-linux", "1.10.0", nullptr},
      {"Ludovane-linux", "1.10", nullptr},     // missing parts count as 0
      {"Ludovane-linux", "1.10.0-rc2", "1.10.0"},  // a pre-release build gets its release
      {"Ludovane-linux", "1.11.0", nullptr},   // the 2.0.0 pre-release is never offered
      {"Ludovane", "3.0.0", "3.1.0"},          // the bare name never takes another platform's
      {"Ludovane", "3.1.0", nullptr},
      {"Ludovane-win32", "0.1", "3.0.0"},
      {"Ludovane-linux", "not a version", nullptr},
  };
  for (const auto& c : cases) {
    const auto r = newest_release(targets, c.app, c.current);
    if (!c.expected) {
      EXPECT_FALSE(r) << c.app << " " << c.current << " got " << (r ? r->target.name : "");
      continue;
    }
    ASSERT_TRUE(r) << c.app << " " << c.current;
    EXPECT_EQ(r->version, c.expected) << c.app << " " << c.current;
  }
}

}  // namespace
}  // namespace ldv::tuf
