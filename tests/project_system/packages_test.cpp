// Package export and import: round trips, refusals of tampered packages, atomic imports, and
// what other ZIP, JSON and signature tools make of the files.
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <random>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/errors.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/text.h"
#include "project_system/packages.h"
#include "project_system/projects.h"
#include "project_system/signing.h"
#include "project_system/zip_archive.h"
#include "tests/project_system/store_test_support.h"

namespace fs = std::filesystem;

namespace ldv::projects {
namespace {

using test::read_text;
using test::tree_listing;
using test::write_text;

const std::string KEYBINDS_BYTES =
    "[\n  {\n    \"name\": \"Déplacement ↑\",\n    \"keys\": [\n      {\"vk\": 87, \"label\": \"W 😀\"}\n    ]\n  }\n]\n";

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a shell command with its output captured in files under `scratch`.
RunResult run(const std::string& command, const fs::path& scratch) {
  const fs::path out = scratch / "cmd.out";
  const fs::path err = scratch / "cmd.err";
  const std::string full = "( " + command + " ) >'" + out.string() + "' 2>'" + err.string() + "'";
  const int raw = std::system(full.c_str());
  RunResult result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = read_text(out);
  result.err = read_text(err);
  return result;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static const char* digits = "0123456789abcdef";
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 0xF];
  }
  return hex;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The members of a package, in archive order, as (name, bytes).
using Members = std::vector<std::pair<std::string, std::string>>;

Members read_members(const fs::path& package) {
  const ZipReader reader = ZipReader::open(package);
  Members members;
  for (const ZipEntry& entry : reader.entries()) members.emplace_back(entry.name, reader.read_all(entry));
  return members;
}

void write_members(const fs::path& package, const Members& members) {
  std::vector<ZipMember> zip;
  for (const auto& [name, bytes] : members) zip.push_back(ZipMember{name, bytes, std::nullopt});
  write_zip(package, zip, 1700000000);
}

std::string& member(Members& members, const std::string& name) {
  for (auto& [n, bytes] : members) {
    if (n == name) return bytes;
  }
  throw std::runtime_error("no member " + name);
}

void erase_member(Members& members, const std::string& name) {
  std::erase_if(members, [&](const auto& m) { return m.first == name; });
}

void edit_json(Members& members, const std::string& name, const std::function<void(Json&)>& edit,
               bool canonical = false) {
  Json data = parse_json(member(members, name));
  edit(data);
  member(members, name) = canonical ? to_canonical_ascii_json(data) : to_pretty_json(data);
}

// Recomputes every manifest hash from the members as they are now and signs the manifest again,
// so the only fault left in the package is the one a case put there on purpose.
void rehash_and_sign(Members& members, const SigningIdentity& identity,
                     const std::function<void(Json&)>& edit_manifest = {}) {
  Json manifest = parse_json(member(members, "manifest.json"));
  Members sorted;
  for (const auto& m : members) {
    if (m.first != "manifest.json" && m.first != "manifest.sig") sorted.push_back(m);
  }
  std::sort(sorted.begin(), sorted.end());
  Json files = Json::array();
  for (const auto& [name, bytes] : sorted) files.push_back(Json{{"path", name}, {"sha256", sha256_hex(bytes)}});
  manifest["files"] = files;
  if (edit_manifest) edit_manifest(manifest);
  member(members, "manifest.json") = to_canonical_ascii_json(manifest);
  member(members, "manifest.sig") = identity.sign(member(members, "manifest.json"));
}


// The same error for import and verify, with the projects root left as it was.
enum class Refusal { Signature, Unsigned, Value, Type };

const char* refusal_name(Refusal kind) {
  switch (kind) {
    case Refusal::Signature: return "InvalidPackageSignatureError";
    case Refusal::Unsigned: return "UnsignedPackageError";
    case Refusal::Value: return "ValueError";
    case Refusal::Type: return "TypeError";
  }
  return "?";
}

bool is_kind(const std::exception& error, Refusal kind) {
  switch (kind) {
    case Refusal::Signature: return dynamic_cast<const InvalidPackageSignatureError*>(&error) != nullptr;
    case Refusal::Unsigned: return dynamic_cast<const UnsignedPackageError*>(&error) != nullptr;
    case Refusal::Value:
      return dynamic_cast<const ValueError*>(&error) != nullptr &&
             dynamic_cast<const InvalidPackageSignatureError*>(&error) == nullptr &&
             dynamic_cast<const UnsignedPackageError*>(&error) == nullptr;
    case Refusal::Type: return dynamic_cast<const TypeError*>(&error) != nullptr;
  }
  return false;
}

template <typename Fn>
void expect_refusal(Fn&& fn, Refusal kind, const std::string& message, const std::string& label) {
  try {
    fn();
    ADD_FAILURE() << label << ": accepted, expected " << refusal_name(kind) << " \"" << message << "\"";
  } catch (const std::exception& error) {
    EXPECT_TRUE(is_kind(error, kind)) << label << ": wrong error type for \"" << error.what() << "\"";
    EXPECT_EQ(std::string(error.what()), message) << label;
  }
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(install_.path() / "models" / "v1" / "default_config.json", "{\"batch_size\": 8}\n");
    paths::set_roots_for_testing(install_.path(), tmp_.path() / "data");
    projects_root_ = tmp_.path() / "projects";
    import_root_ = tmp_.path() / "imported";
    out_dir_ = tmp_.path() / "out";
    fs::create_directories(import_root_);
    fs::create_directories(out_dir_);

    project_ = create_project(projects_root_, "Café Run");
    write_text(project_.keybinds_path(), KEYBINDS_BYTES);
    add_model(project_, "Opening Moves", random_bytes(300000, 1));
    add_model(project_, "Boss Fight 2", random_bytes(200000, 2));
  }

  SavedModelInfo add_model(const Project& project, const std::string& name, const std::string& bytes) {
    const fs::path bundle = project.checkpoints_dir() / "current_run" / (slugify(name) + ".pt");
    write_text(bundle, bytes);
    return save_trained_model(project, name, bundle, Json{{"epochs", 3}, {"checkpoint_kind", "final"}});
  }

  fs::path signed_package() { return export_project(project_, out_dir_ / "game", identity_); }

  test::TempDir install_;
  test::TempDir tmp_;
  fs::path projects_root_;
  fs::path import_root_;
  fs::path out_dir_;
  Project project_;
  SigningIdentity identity_ = SigningIdentity::generate();
};

TEST_F(PackageTest, RoundTripKeepsKeybindsAndModelsByteForByte) {
  const fs::path package = export_project(project_, out_dir_ / "game.zip", identity_);
  EXPECT_EQ(package, out_dir_ / "game.ldvp");
  EXPECT_EQ(tree_listing(out_dir_), (std::set<std::string>{"game.ldvp"}));

  const std::vector<SavedModelInfo> source = scan_saved_models(project_);
  ASSERT_EQ(source.size(), 2u);
  Members members = read_members(package);
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.first);
  std::vector<std::string> expected_names{"package.json", "keybinds.json"};
  for (const SavedModelInfo& info : source) {
    expected_names.push_back("trained_models/" + info.slug + "/model.pt");
    expected_names.push_back("trained_models/" + info.slug + "/trained_model.json");
  }
  expected_names.insert(expected_names.end(), {"manifest.json", "manifest.sig"});
  EXPECT_EQ(names, expected_names);

  // The descriptor: keys in their fixed order, non-ASCII as itself, one closing newline.
  const std::string descriptor_bytes = member(members, "package.json");
  const Json descriptor = parse_json(descriptor_bytes);
  std::vector<std::string> keys;
  for (const auto& item : descriptor.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ldva_package_schema_version", "package_type", "name", "slug",
                                            "model_version", "description", "created_at", "exported_at",
                                            "trained_models", "signing"}));
  EXPECT_EQ(descriptor_bytes, to_pretty_json(descriptor));
  EXPECT_NE(descriptor_bytes.find("\"name\": \"Café Run\""), std::string::npos);
  EXPECT_EQ(descriptor["trained_models"], (Json{source[0].slug, source[1].slug}));
  EXPECT_EQ(descriptor["signing"], (Json{{"algorithm", "ed25519"}, {"public_key", identity_.public_key_b64()}}));
  EXPECT_EQ(member(members, "manifest.sig").size(), 64u);

  const Project imported = import_project(import_root_, package);
  EXPECT_EQ(imported.root, import_root_ / "café_run");
  EXPECT_EQ(imported.metadata.name, "Café Run");
  EXPECT_EQ(imported.metadata.slug, "café_run");
  EXPECT_EQ(imported.metadata.model_version, "v1");
  EXPECT_EQ(imported.metadata.created_at, project_.metadata.created_at);
  EXPECT_EQ(imported.metadata.project_type, "inference");
  EXPECT_FALSE(imported.metadata.published_to.has_value());
  ASSERT_TRUE(imported.metadata.imported_from.has_value());
  EXPECT_EQ(*imported.metadata.imported_from,
            (Json{{"original_slug", "café_run"},
                  {"exported_at", descriptor["exported_at"]},
                  {"package_schema_version", 2},
                  {"signed", true},
                  {"signing", {{"algorithm", "ed25519"}, {"public_key", identity_.public_key_b64()}}}}));

  EXPECT_EQ(read_text(imported.keybinds_path()), KEYBINDS_BYTES);
  EXPECT_FALSE(fs::exists(imported.config_path()));
  // Staged and renamed into place, the directory still has the mode of any project directory.
  EXPECT_EQ(fs::status(imported.root).permissions(), fs::status(project_.root).permissions());
  for (const SavedModelInfo& info : source) {
    const fs::path dir = imported.trained_models_dir() / info.slug;
    EXPECT_EQ(read_text(dir / "model.pt"), read_text(info.model_path)) << info.slug;
    EXPECT_EQ(read_text(dir / TRAINED_MODEL_JSON), read_text(info.path / TRAINED_MODEL_JSON)) << info.slug;
  }
  std::vector<std::string> imported_names;
  for (const SavedModelInfo& info : scan_saved_models(imported)) imported_names.push_back(info.name);
  EXPECT_EQ(imported_names, (std::vector<std::string>{source[0].name, source[1].name}));

  // A second import is a second project; no staging directory is left beside them.
  const Project again = import_project(import_root_, package);
  EXPECT_EQ(again.root, import_root_ / "café_run_2");
  EXPECT_EQ(again.metadata.slug, "café_run_2");
  std::set<std::string> top;
  for (const auto& entry : fs::directory_iterator(import_root_)) top.insert(path_text(entry.path().filename()));
  EXPECT_EQ(top, (std::set<std::string>{"café_run", "café_run_2"}));

  // An imported project does not export again.
  expect_refusal([&] { export_project(imported, out_dir_ / "again.ldvp", identity_); }, Refusal::Value,
                 "Cannot export an already-imported project.", "re-export");
  EXPECT_FALSE(fs::exists(out_dir_ / "again.ldvp"));
}

TEST_F(PackageTest, UnsignedPackageImportsOnlyWhenAllowed) {
  const fs::path package = export_project(project_, out_dir_ / "plain", std::nullopt);
  EXPECT_EQ(package, out_dir_ / "plain.ldvp");
  const Members members = read_members(package);
  for (const auto& m : members) EXPECT_TRUE(m.first != "manifest.json" && m.first != "manifest.sig") << m.first;
  const Json descriptor = parse_json(members.front().second);
  EXPECT_EQ(descriptor["ldva_package_schema_version"], 1);
  EXPECT_FALSE(descriptor.contains("signing"));

  const auto before = tree_listing(import_root_);
  EXPECT_THROW(import_project(import_root_, package), UnsignedPackageError);
  EXPECT_THROW(verify_package(package), UnsignedPackageError);
  EXPECT_EQ(tree_listing(import_root_), before);

  const Project imported = import_project(import_root_, package, /*allow_unsigned=*/true);
  ASSERT_TRUE(imported.metadata.imported_from.has_value());
  EXPECT_EQ((*imported.metadata.imported_from)["signed"], false);
  EXPECT_EQ((*imported.metadata.imported_from)["package_schema_version"], 1);
  EXPECT_FALSE(imported.metadata.imported_from->contains("signing"));
  EXPECT_EQ(scan_saved_models(imported).size(), 2u);
}

TEST_F(PackageTest, ExportRefusalsWriteNoFile) {
  Project imported_kind = project_;
  imported_kind.metadata.project_type = "inference";
  const Project empty = create_project(projects_root_, "Only Checkpoints");
  write_text(empty.checkpoints_dir() / "current_run" / "epoch_001.pt", "weights");
  // All zeros deflate about a thousand to one: over the ratio import allows.
  const Project zeros = create_project(projects_root_, "Zeros");
  add_model(zeros, "Flat", std::string(20 * 1024 * 1024, '\0'));

  struct Case {
    const char* label;
    const Project* project;
    std::string message;
  };
  const std::vector<Case> cases{
      {"imported project", &imported_kind, "Cannot export an already-imported project."},
      {"no saved model", &empty, "This project has no trained models to export."},
      {"compression ratio", &zeros, "The package would be refused on import: ZIP compression ratio is too high"},
  };
  for (const Case& c : cases) {
    for (const bool sign : {true, false}) {
      std::optional<SigningIdentity> identity;
      if (sign) identity = identity_;
      expect_refusal([&] { export_project(*c.project, out_dir_ / "refused.ldvp", identity); }, Refusal::Value,
                     c.message, c.label);
      EXPECT_EQ(tree_listing(out_dir_), std::set<std::string>{}) << c.label;
    }
  }
}

TEST_F(PackageTest, HandEditedModelRecordsStillImport) {
  // model_file other than model.pt, a slug that is not a path component, a slug another model
  // already uses: each must come back as a listed model after its own import.
  const fs::path odd = project_.trained_models_dir() / "odd";
  write_text(odd / "weights.pt", random_bytes(5000, 3));
  write_text(odd / TRAINED_MODEL_JSON,
             R"({"name": "Odd", "slug": "../escape", "model_version": "v1", "created_at": "2020-01-01T00:00:00+00:00",
                 "model_file": "weights.pt"})");
  const std::string opening_slug = scan_saved_models(project_).back().slug;
  const fs::path twin = project_.trained_models_dir() / "twin";
  write_text(twin / "model.pt", random_bytes(6000, 4));
  write_text(twin / TRAINED_MODEL_JSON, R"({"name": "Twin", "slug": ")" + opening_slug +
                                            R"(", "model_version": "v1", "created_at": "2019-01-01T00:00:00+00:00"})");
  const std::vector<SavedModelInfo> source = scan_saved_models(project_);
  ASSERT_EQ(source.size(), 4u);

  const Project imported = import_project(import_root_, signed_package());
  const std::vector<SavedModelInfo> back = scan_saved_models(imported);
  ASSERT_EQ(back.size(), 4u);
  for (std::size_t i = 0; i < source.size(); ++i) {
    EXPECT_EQ(back[i].name, source[i].name);
    EXPECT_EQ(read_text(back[i].model_path), read_text(source[i].model_path)) << source[i].name;
    EXPECT_EQ(back[i].slug, path_text(back[i].path.filename())) << source[i].name;
  }
}

TEST_F(PackageTest, TamperedPackagesAreRefusedAndLeaveNothing) {
  const fs::path good = signed_package();
  const Members original = read_members(good);
  const std::string model_member = original[2].first;
  ASSERT_TRUE(model_member.ends_with("/model.pt"));
  const SigningIdentity other = SigningIdentity::generate();

  // An RSA public key, as DER SubjectPublicKeyInfo, from the openssl command.
  const fs::path rsa = tmp_.path() / "rsa";
  fs::create_directories(rsa);
  const RunResult gen = run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " +
                                quoted(rsa / "key.pem") + " && openssl pkey -in " + quoted(rsa / "key.pem") +
                                " -pubout -outform DER -out " + quoted(rsa / "pub.der"),
                            rsa);
  ASSERT_EQ(gen.status, 0) << gen.err;
  const std::string rsa_b64 = base64_encode(read_text(rsa / "pub.der"));

  const auto set_signing = [](const std::string& key, const Json& value) {
    return [=](Json& d) { d["signing"][key] = value; };
  };
  struct Case {
    const char* label;
    std::function<void(Members&)> tamper;
    Refusal kind;
    std::string message;
  };
  const std::vector<Case> cases{
      {"changed model byte", [&](Members& m) { member(m, model_member)[1000] ^= 0x01; }, Refusal::Signature,
       "manifest sha256 mismatch for '" + model_member + "'"},
      {"changed manifest",
       [](Members& m) { edit_json(m, "manifest.json", [](Json& j) { j["files"][0]["sha256"] = std::string(64, '0'); }, true); },
       Refusal::Signature, "manifest.sig does not validate"},
      {"63-byte signature", [](Members& m) { member(m, "manifest.sig").pop_back(); }, Refusal::Signature,
       "manifest.sig does not validate"},
      {"65-byte signature", [](Members& m) { member(m, "manifest.sig") += 'x'; }, Refusal::Signature,
       "manifest.sig does not validate"},
      {"removed entry", [](Members& m) { erase_member(m, "keybinds.json"); }, Refusal::Signature,
       "manifest references missing file: 'keybinds.json'"},
      {"added entries",
       [](Members& m) {
         m.insert(m.begin() + 1, {"trained_models/zz/model.pt", "extra"});
         m.insert(m.begin() + 1, {"extra.json", "{}"});
       },
       Refusal::Signature, "Archive contains files not listed in manifest: extra.json, trained_models/zz/model.pt"},
      {"another valid key",
       [&](Members& m) {
         edit_json(m, "package.json", set_signing("public_key", other.public_key_b64()));
         rehash_and_sign(m, identity_);
       },
       Refusal::Signature, "manifest.sig does not validate"},
      {"RSA key",
       [&](Members& m) {
         edit_json(m, "package.json", set_signing("public_key", rsa_b64));
         rehash_and_sign(m, identity_);
       },
       Refusal::Signature, "Public key could not be parsed"},
      {"bad Base64", [&](Members& m) { edit_json(m, "package.json", set_signing("public_key", "not base64!")); },
       Refusal::Signature, "Public key is not valid base64"},
      {"unpadded Base64",
       [&](Members& m) {
         std::string key = identity_.public_key_b64();
         key.pop_back();
         edit_json(m, "package.json", set_signing("public_key", key));
       },
       Refusal::Signature, "Public key is not valid base64"},
      {"no public key", [&](Members& m) { edit_json(m, "package.json", set_signing("public_key", "")); },
       Refusal::Signature, "Package signing block is missing a public_key"},
      {"another algorithm", [&](Members& m) { edit_json(m, "package.json", set_signing("algorithm", "rsa")); },
       Refusal::Signature, "Unsupported signature algorithm: rsa"},
      {"signing not an object",
       [](Members& m) { edit_json(m, "package.json", [](Json& d) { d["signing"] = "ed25519"; }); },
       Refusal::Signature, "Package signing block is not a JSON object"},
      {"slug mismatch",
       [&](Members& m) {
         edit_json(m, "package.json", [](Json& d) { d["slug"] = "someone_else"; });
         rehash_and_sign(m, identity_);
       },
       Refusal::Signature, "manifest.json slug does not match package.json"},
      {"empty files", [&](Members& m) { rehash_and_sign(m, identity_, [](Json& j) { j["files"] = Json::array(); }); },
       Refusal::Signature, "manifest.json must list files"},
      {"malformed manifest entry",
       [&](Members& m) { rehash_and_sign(m, identity_, [](Json& j) { j["files"][0]["sha256"] = 5; }); },
       Refusal::Signature, "manifest entry is malformed"},
      {"manifest not an object", [&](Members& m) {
         member(m, "manifest.json") = "[1]";
         member(m, "manifest.sig") = identity_.sign("[1]");
       },
       Refusal::Signature, "manifest.json does not hold a JSON object"},
      {"missing signature", [](Members& m) { erase_member(m, "manifest.sig"); }, Refusal::Signature,
       "Signed package is missing required file: manifest.sig"},
      {"downgrade to schema 1",
       [](Members& m) {
         edit_json(m, "package.json", [](Json& d) {
           d["ldva_package_schema_version"] = 1;
           d.erase("signing");
         });
         erase_member(m, "manifest.json");
         erase_member(m, "manifest.sig");
       },
       Refusal::Unsigned,
       "Package is unsigned (schema version 1); import it only when the caller allows unsigned packages."},
      {"schema 3", [](Members& m) { edit_json(m, "package.json", [](Json& d) { d["ldva_package_schema_version"] = 3; }); },
       Refusal::Value, "Unsupported package schema version: 3."},
      {"schema as text",
       [](Members& m) { edit_json(m, "package.json", [](Json& d) { d["ldva_package_schema_version"] = "2"; }); },
       Refusal::Value, "Unsupported package schema version: 2."},
      {"schema absent", [](Members& m) { edit_json(m, "package.json", [](Json& d) { d.erase("ldva_package_schema_version"); }); },
       Refusal::Value, "Unsupported package schema version: None."},
      {"package type", [](Members& m) { edit_json(m, "package.json", [](Json& d) { d["package_type"] = "full"; }); },
       Refusal::Value, "Unknown package type: full."},
      {"descriptor not an object", [](Members& m) { member(m, "package.json") = "[]\n"; }, Refusal::Type,
       "Not a valid LDVA package: package.json does not hold a JSON object."},
      {"no descriptor", [](Members& m) { erase_member(m, "package.json"); }, Refusal::Value,
       "Not a valid LDVA package: missing package.json."},
      {"disallowed file type", [](Members& m) { m.emplace_back("notes.txt", "hello"); }, Refusal::Value,
       "Disallowed archive file type: 'notes.txt'"},
  };

  for (const Case& c : cases) {
    Members members = original;
    c.tamper(members);
    const fs::path package = out_dir_ / "tampered.ldvp";
    write_members(package, members);
    const auto before = tree_listing(import_root_);
    expect_refusal([&] { import_project(import_root_, package); }, c.kind, c.message, c.label);
    expect_refusal([&] { verify_package(package); }, c.kind, c.message, std::string(c.label) + " (verify)");
    EXPECT_EQ(tree_listing(import_root_), before) << c.label;
  }
  // The untouched package still passes, so each refusal above is the tamper's doing.
  EXPECT_NO_THROW(verify_package(good));
}

TEST_F(PackageTest, AcceptedVariantsOfTheSignedForm) {
  const Members original = read_members(signed_package());
  const std::string raw_key = *base64_decode_strict(identity_.public_key_b64());
  // DER SubjectPublicKeyInfo of an Ed25519 key: fixed 12-byte prefix, then the raw key.
  const std::string der = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + raw_key;
  std::string pem = "-----BEGIN PUBLIC KEY-----\n" + base64_encode(der) + "\n-----END PUBLIC KEY-----\n";

  struct Case {
    const char* label;
    std::function<void(Members&)> change;
  };
  const std::vector<Case> cases{
      {"upper-case hashes",
       [&](Members& m) {
         rehash_and_sign(m, identity_, [](Json& j) {
           for (Json& f : j["files"]) {
             std::string h = f["sha256"];
             for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             f["sha256"] = h;
           }
         });
       }},
      {"PEM public key",
       [&](Members& m) {
         edit_json(m, "package.json", [&](Json& d) { d["signing"]["public_key"] = base64_encode(pem); });
         rehash_and_sign(m, identity_);
       }},
      {"DER public key",
       [&](Members& m) {
         edit_json(m, "package.json", [&](Json& d) { d["signing"]["public_key"] = base64_encode(der); });
         rehash_and_sign(m, identity_);
       }},
  };
  for (const Case& c : cases) {
    Members members = original;
    c.change(members);
    const fs::path package = out_dir_ / (std::string(c.label) + ".ldvp");
    write_members(package, members);
    try {
      const Project imported = import_project(import_root_, package);
      EXPECT_EQ(scan_saved_models(imported).size(), 2u) << c.label;
      const PackageReport report = verify_package(package);
      EXPECT_EQ(report.public_key_fingerprint, Ed25519PublicKey::parse(raw_key)->fingerprint()) << c.label;
    } catch (const std::exception& error) {
      ADD_FAILURE() << c.label << ": refused with " << error.what();
    }
  }
}

// Packages made by another ZIP writer: stored members, directory entries, a corrupt member.
const char* CRAFT_SCRIPT = R"PY(
import json, sys, zipfile
out, mode = sys.argv[1], sys.argv[2]
desc = {"ldva_package_schema_version": 1, "package_type": "inference", "name": "Crafted", "slug": "crafted",
        "model_version": "v1"}
with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
    z.writestr("package.json", json.dumps(desc))
    if mode == "dirs":
        z.writestr(zipfile.ZipInfo("trained_models/"), b"")
        z.writestr(zipfile.ZipInfo("trained_models/m/"), b"")
    z.writestr("trained_models/m/model.pt", b"A" * 5000)
    z.writestr("trained_models/m/trained_model.json",
               json.dumps({"name": "M", "slug": "m", "model_version": "v1", "created_at": "2024"}))
    z.writestr("trained_models/n/model.pt", bytes(range(256)) * 4000)
    z.writestr("trained_models/n/trained_model.json",
               json.dumps({"name": "N", "slug": "n", "model_version": "v1", "created_at": "2023"}))
if mode == "corrupt":
    data = bytearray(open(out, "rb").read())
    with zipfile.ZipFile(out) as z:
        info = z.getinfo("trained_models/n/model.pt")
    off = info.header_offset
    start = off + 30 + int.from_bytes(data[off + 26:off + 28], "little") + int.from_bytes(data[off + 28:off + 30], "little")
    data[start + 900000] ^= 0xFF
    open(out, "wb").write(data)
)PY";

TEST_F(PackageTest, DirectoryEntriesAreSkippedAndAFailedExtractionLeavesNothing) {
  write_text(tmp_.path() / "craft.py", CRAFT_SCRIPT);
  const auto craft = [&](const std::string& mode) {
    const fs::path package = out_dir_ / (mode + ".ldvp");
    const RunResult r = run("python3 " + quoted(tmp_.path() / "craft.py") + " " + quoted(package) + " " + mode,
                            tmp_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return package;
  };

  const Project with_dirs = import_project(import_root_, craft("dirs"), /*allow_unsigned=*/true);
  EXPECT_TRUE(fs::is_directory(with_dirs.trained_models_dir() / "m"));
  std::vector<std::string> names;
  for (const SavedModelInfo& info : scan_saved_models(with_dirs)) names.push_back(info.name);
  EXPECT_EQ(names, (std::vector<std::string>{"M", "N"}));
  EXPECT_EQ(read_text(with_dirs.keybinds_path()), "[]\n");  // no keybinds.json: the empty list

  // The corrupt member fails its CRC after the first model was already extracted.
  const fs::path corrupt = craft("corrupt");
  const auto before = tree_listing(import_root_);
  EXPECT_THROW(import_project(import_root_, corrupt, /*allow_unsigned=*/true), ValueError);
  EXPECT_EQ(tree_listing(import_root_), before);
}

TEST_F(PackageTest, OtherToolsAcceptThePackage) {
  // A slug with characters the manifest must escape exactly as Python's json module does.
  Project odd = project_;
  odd.metadata.slug = "café 😀\n\x7f";
  write_project_metadata(odd.root, odd.metadata);
  const fs::path package = export_project(odd, out_dir_ / "odd", identity_);

  const RunResult unzip = run("unzip -t " + quoted(package), tmp_.path());
  EXPECT_EQ(unzip.status, 0) << unzip.out << unzip.err;

  write_text(tmp_.path() / "check.py", R"PY(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    for i in z.infolist():
        assert i.compress_type == zipfile.ZIP_DEFLATED, (i.filename, i.compress_type)
        assert i.external_attr >> 16 == 0o600, (i.filename, oct(i.external_attr >> 16))
        assert not i.is_dir(), i.filename
    raw = z.read("manifest.json")
    m = json.loads(raw)
    assert raw == json.dumps(m, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode(), raw
    assert m["slug"] == "caf\u00e9 \U0001F600\n\x7f", m["slug"]
    assert b"\\u007f" in raw and b"\\ud83d\\ude00" in raw and b"\\u00e9" in raw, raw
print("ok")
)PY");
  const RunResult py = run("python3 " + quoted(tmp_.path() / "check.py") + " " + quoted(package), tmp_.path());
  EXPECT_EQ(py.status, 0) << py.out << py.err;
  EXPECT_EQ(py.out, "ok\n");

  // openssl verifies the signature over the manifest bytes with the descriptor's key.
  Members members = read_members(package);
  const fs::path dir = tmp_.path() / "openssl";
  const std::string raw_key = *base64_decode_strict(identity_.public_key_b64());
  write_text(dir / "pub.der", std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + raw_key);
  write_text(dir / "manifest.json", member(members, "manifest.json"));
  write_text(dir / "manifest.sig", member(members, "manifest.sig"));
  const std::string verify = "openssl pkeyutl -verify -pubin -keyform DER -inkey " + quoted(dir / "pub.der") +
                             " -rawin -in " + quoted(dir / "manifest.json") + " -sigfile " +
                             quoted(dir / "manifest.sig");
  const RunResult ok = run(verify, dir);
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  write_text(dir / "manifest.json", member(members, "manifest.json") + " ");
  EXPECT_NE(run(verify, dir).status, 0);

  // And the package imports, keeping the slug as provenance.
  const Project imported = import_project(import_root_, package);
  EXPECT_EQ((*imported.metadata.imported_from)["original_slug"], "café 😀\n\x7f");
  EXPECT_EQ(imported.metadata.slug, "café");
}

TEST_F(PackageTest, SettersReplaceOneRecord) {
  const Json record{{"site_base_url", "https://example.test"}, {"slug", "café-run"}, {"id", 7}, {"latest_version", 2}};
  const Project published = set_published_to(project_, record);
  EXPECT_EQ(published.root, project_.root);
  EXPECT_EQ(published.metadata.published_to, record);
  EXPECT_EQ(read_project_metadata(project_.root).published_to, record);
  EXPECT_EQ(read_project_metadata(project_.root).name, "Café Run");
  EXPECT_GE(published.metadata.updated_at, project_.metadata.updated_at);

  const Project provenance = set_imported_from(published, Json{{"original_slug", "x"}});
  EXPECT_EQ(read_project_metadata(project_.root).published_to, record);  // the other record stays
  const Project cleared = set_published_to(provenance, std::nullopt);
  EXPECT_FALSE(read_project_metadata(project_.root).published_to.has_value());
  EXPECT_EQ(read_project_metadata(project_.root).imported_from, (Json{{"original_slug", "x"}}));
  EXPECT_THROW(set_published_to(cleared, Json("text")), TypeError);
}

TEST_F(PackageTest, LdvPackageToolExportsVerifiesAndImports) {
  const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "ldv-package";
  if (!fs::exists(tool)) GTEST_SKIP() << "ldv-package is not built: " << tool;
  const fs::path key = tmp_.path() / "key.pem";
  write_text(key, identity_.private_pem());
  const std::string t = quoted(tool);

  const RunResult help = run(t + " --help", tmp_.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage"), std::string::npos);
  EXPECT_EQ(run(t + " export " + quoted(project_.root), tmp_.path()).status, 2);  // neither --key nor --unsigned

  const RunResult exported =
      run(t + " export " + quoted(project_.root) + " " + quoted(out_dir_ / "cli.zip") + " --key " + quoted(key),
          tmp_.path());
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_NE(exported.out.find("signed"), std::string::npos) << exported.out;
  const fs::path package = out_dir_ / "cli.ldvp";
  ASSERT_TRUE(fs::exists(package));

  const RunResult verified = run(t + " verify " + quoted(package), tmp_.path());
  EXPECT_EQ(verified.status, 0) << verified.err;
  const std::string fingerprint =
      Ed25519PublicKey::parse(*base64_decode_strict(identity_.public_key_b64()))->fingerprint();
  for (const std::string& expected : {std::string("schema: 2"), std::string("slug: café_run"),
                                      std::string("model version: v1"), fingerprint}) {
    EXPECT_NE(verified.out.find(expected), std::string::npos) << expected << "\n" << verified.out;
  }
  for (const SavedModelInfo& info : scan_saved_models(project_)) {
    const std::string line = sha256_hex(read_text(info.model_path)) + "  " +
                             std::to_string(fs::file_size(info.model_path)) + "  trained_models/" + info.slug +
                             "/model.pt";
    EXPECT_NE(verified.out.find(line), std::string::npos) << line << "\n" << verified.out;
  }

  const RunResult imported = run(t + " import " + quoted(package) + " --into " + quoted(import_root_), tmp_.path());
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, path_text(import_root_ / "café_run") + "\n");
  EXPECT_TRUE(fs::exists(import_root_ / "café_run" / PROJECT_JSON));

  Members members = read_members(package);
  member(members, members[2].first)[10] ^= 0x01;
  write_members(out_dir_ / "bad.ldvp", members);
  const RunResult bad = run(t + " verify " + quoted(out_dir_ / "bad.ldvp"), tmp_.path());
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("manifest sha256 mismatch for '" + members[2].first + "'"), std::string::npos) << bad.err;

  const RunResult plain = run(t + " export " + quoted(project_.root) + " " + quoted(out_dir_ / "plain.ldvp") +
                                  " --unsigned",
                              tmp_.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("unsigned"), std::string::npos);
  EXPECT_EQ(run(t + " import " + quoted(out_dir_ / "plain.ldvp") + " --into " + quoted(import_root_), tmp_.path()).status,
            1);
  EXPECT_EQ(run(t + " import " + quoted(out_dir_ / "plain.ldvp") + " --into " + quoted(import_root_) +
                    " --allow-unsigned",
                tmp_.path())
                .status,
            0);
}

}  // namespace
}  // namespace ldv::projects
