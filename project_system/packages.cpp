// Project packages: export, verification and import of .ldvp files, and the two provenance setters.
#include "project_system/packages.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <system_error>

#include <openssl/evp.h>

#include "common/errors.h"
#include "common/fs.h"
#include "common/text.h"
#include "models/registry.h"
#include "project_system/store_internal.h"
#include "project_system/zip_archive.h"
#include "project_system/zip_safe.h"

namespace fs = std::filesystem;

namespace ldv::projects {
namespace {

using detail::has_value;
using detail::json_text;

constexpr std::size_t CHUNK_BYTES = 1048576;
constexpr const char* DESCRIPTOR = "package.json";
constexpr const char* KEYBINDS = "keybinds.json";
constexpr const char* MANIFEST = "manifest.json";
constexpr const char* MANIFEST_SIG = "manifest.sig";
constexpr const char* MODELS_PREFIX = "trained_models/";
constexpr const char* MODEL_MEMBER = "model.pt";

const std::set<std::string>& allowed_extensions() {
  static const std::set<std::string> extensions{".pt", ".sig", ".json"};
  return extensions;
}

// Incremental SHA-256 with a lower-case hexadecimal result.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw RuntimeError("SHA-256 is not available.");
    }
  }
  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) throw RuntimeError("SHA-256 update failed.");
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) throw RuntimeError("SHA-256 final failed.");
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
      out += digits[digest[i] >> 4];
      out += digits[digest[i] & 0xF];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

std::string sha256_of(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex();
}

std::string sha256_of_file(const fs::path& path, std::uint64_t& size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileNotFoundError("No such file or directory: '" + path_text(path) + "'");
  Sha256 hash;
  std::string buffer(CHUNK_BYTES, '\0');
  size = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    hash.update(std::string_view(buffer.data(), got));
    size += got;
  }
  if (in.bad()) throw RuntimeError("Could not read " + path_text(path));
  return hash.hex();
}

std::string sha256_of_member(const ZipReader& reader, const ZipEntry& entry) {
  Sha256 hash;
  reader.read(entry, [&](std::string_view chunk) { hash.update(chunk); }, CHUNK_BYTES);
  return hash.hex();
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A member's JSON as an object: valid JSON that is not an object is a typed failure of its own,
// never a crash further down.
Json parse_descriptor(const std::string& bytes) {
  Json data;
  try {
    data = parse_json(bytes);
  } catch (const ValueError& error) {
    throw ValueError(std::string("Not a valid LDVA package: package.json is not valid JSON (") + error.what() + ").");
  }
  if (!data.is_object()) throw TypeError("Not a valid LDVA package: package.json does not hold a JSON object.");
  return data;
}

Json member_or_null(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

// What the checks found out about a package that passed them.
struct CheckedPackage {
  Json descriptor;
  int schema_version = 0;
  std::string model_version;
  bool signed_package = false;
  std::string public_key_fingerprint;
  std::map<std::string, std::string> hashes;  // member -> sha256, for every member the manifest covers
};

// Manifest verification of a schema 2 package; returns the key's fingerprint and fills `hashes`.
std::string verify_signed_manifest(const ZipReader& reader, const Json& descriptor,
                                   std::map<std::string, std::string>& hashes) {
  Json signing = member_or_null(descriptor, "signing");
  if (signing.is_null()) signing = Json::object();
  if (!signing.is_object()) throw InvalidPackageSignatureError("Package signing block is not a JSON object");

  const Json algorithm = member_or_null(signing, "algorithm");
  if (!(algorithm.is_string() && algorithm.get<std::string>() == "ed25519")) {
    throw InvalidPackageSignatureError("Unsupported signature algorithm: " + json_text(algorithm));
  }
  const Json public_key_text = member_or_null(signing, "public_key");
  if (!public_key_text.is_string() || public_key_text.get_ref<const std::string&>().empty()) {
    throw InvalidPackageSignatureError("Package signing block is missing a public_key");
  }
  const std::optional<std::string> key_bytes = base64_decode_strict(public_key_text.get<std::string>());
  if (!key_bytes) throw InvalidPackageSignatureError("Public key is not valid base64");
  const std::optional<Ed25519PublicKey> key = Ed25519PublicKey::parse(*key_bytes);
  if (!key) throw InvalidPackageSignatureError("Public key could not be parsed");

  const ZipEntry* manifest_entry = reader.find(MANIFEST);
  const ZipEntry* signature_entry = reader.find(MANIFEST_SIG);
  for (const auto& [entry, name] : {std::pair{manifest_entry, MANIFEST}, std::pair{signature_entry, MANIFEST_SIG}}) {
    if (!entry) throw InvalidPackageSignatureError(std::string("Signed package is missing required file: ") + name);
  }
  const std::string manifest_bytes = reader.read_all(*manifest_entry);
  const std::string signature = reader.read_all(*signature_entry);
  if (!key->verify(manifest_bytes, signature)) throw InvalidPackageSignatureError("manifest.sig does not validate");

  Json manifest;
  try {
    manifest = parse_json(manifest_bytes);
  } catch (const ValueError&) {
    throw InvalidPackageSignatureError("manifest.json is not valid JSON");
  }
  if (!manifest.is_object()) throw InvalidPackageSignatureError("manifest.json does not hold a JSON object");
  if (member_or_null(manifest, "slug") != member_or_null(descriptor, "slug")) {
    throw InvalidPackageSignatureError("manifest.json slug does not match package.json");
  }
  const Json files = member_or_null(manifest, "files");
  if (!files.is_array() || files.empty()) throw InvalidPackageSignatureError("manifest.json must list files");

  std::set<std::string> listed;
  for (const Json& item : files) {
    if (!item.is_object() || !member_or_null(item, "path").is_string() || !member_or_null(item, "sha256").is_string()) {
      throw InvalidPackageSignatureError("manifest entry is malformed");
    }
    const std::string path = item.at("path").get<std::string>();
    const ZipEntry* entry = reader.find(path);
    if (!entry || entry->is_directory()) {
      throw InvalidPackageSignatureError("manifest references missing file: " + quoted_literal(path));
    }
    auto known = hashes.find(path);
    if (known == hashes.end()) known = hashes.emplace(path, sha256_of_member(reader, *entry)).first;
    if (known->second != ascii_lower(item.at("sha256").get<std::string>())) {
      throw InvalidPackageSignatureError("manifest sha256 mismatch for " + quoted_literal(path));
    }
    listed.insert(path);
  }

  std::set<std::string> unlisted;  // sorted by code point (UTF-8 byte order)
  for (const ZipEntry& entry : reader.entries()) {
    if (entry.is_directory() || entry.name == MANIFEST || entry.name == MANIFEST_SIG) continue;
    if (!listed.count(entry.name)) unlisted.insert(entry.name);
  }
  if (!unlisted.empty()) {
    throw InvalidPackageSignatureError("Archive contains files not listed in manifest: " +
                                       join(std::vector<std::string>(unlisted.begin(), unlisted.end()), ", "));
  }
  return key->fingerprint();
}

// Every import check, in order, without writing anything.
CheckedPackage check_package(const ZipReader& reader, bool allow_unsigned) {
  try {
    assert_safe_archive(reader.entries(), ZipLimits{}, allowed_extensions());
  } catch (const UnsafeZipMemberError& error) {
    throw ValueError(error.what());
  }

  const ZipEntry* descriptor_entry = reader.find(DESCRIPTOR);
  if (!descriptor_entry) throw ValueError("Not a valid LDVA package: missing package.json.");
  CheckedPackage result;
  result.descriptor = parse_descriptor(reader.read_all(*descriptor_entry));
  const Json& descriptor = result.descriptor;

  const Json schema = member_or_null(descriptor, "ldva_package_schema_version");
  const bool integral = schema.is_number_integer() || schema.is_number_unsigned();
  const long long schema_value = integral ? schema.get<long long>() : 0;
  if (!integral || (schema_value != LDVA_PACKAGE_SCHEMA_VERSION && schema_value != LDVA_PACKAGE_LATEST_SCHEMA_VERSION)) {
    throw ValueError("Unsupported package schema version: " + json_text(schema) + ".");
  }
  result.schema_version = static_cast<int>(schema_value);

  const Json package_type = member_or_null(descriptor, "package_type");
  if (!(package_type.is_string() && package_type.get<std::string>() == "inference")) {
    throw ValueError("Unknown package type: " + json_text(package_type) + ".");
  }

  if (result.schema_version == LDVA_PACKAGE_LATEST_SCHEMA_VERSION) {
    result.public_key_fingerprint = verify_signed_manifest(reader, descriptor, result.hashes);
    result.signed_package = true;
  } else if (!allow_unsigned) {
    throw UnsignedPackageError(
        "Package is unsigned (schema version 1); import it only when the caller allows unsigned packages.");
  }

  result.model_version = has_value(descriptor, "model_version") ? json_text(descriptor.at("model_version")) : "";
  models::get_model_version(result.model_version);
  return result;
}

std::string text_or_empty(const Json& descriptor, const char* key) {
  return has_value(descriptor, key) ? json_text(descriptor.at(key)) : "";
}

// A fresh hidden directory beside the final project, so that a half-built import is never seen
// as a project and a failed one is removed whole. Made with the usual directory mode (not
// mkdtemp's 0700): it becomes the project directory as it is.
fs::path make_staging_dir(const fs::path& projects_root) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
    const fs::path dir = projects_root / (std::string(".ldvp-import-") + suffix);
    if (fs::create_directory(dir)) return dir;
  }
  throw RuntimeError("Could not create a temporary directory in " + path_text(projects_root));
}

// Moves the finished project into place under a name that is free at that moment; never
// replaces an existing entry (a plain rename would replace an empty directory).
fs::path move_into_place(const fs::path& staging, const fs::path& projects_root, const std::string& base_slug,
                         ProjectMetadata& metadata) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path target = unique_child_dir(projects_root, base_slug);
    metadata.slug = path_text(target.filename());
    write_project_metadata(staging, metadata);
#if defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) {
      throw fs::filesystem_error("Could not move the imported project into place", staging, target,
                                 std::error_code(errno, std::generic_category()));
    }
#endif
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    fs::rename(staging, target);
    return target;
  }
  throw RuntimeError("Could not find a free directory name for " + base_slug + " in " + path_text(projects_root));
}

// Removes the staging directory unless the import completed.
class StagingGuard {
 public:
  explicit StagingGuard(fs::path dir) : dir_(std::move(dir)) {}
  ~StagingGuard() {
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  void release() { dir_.clear(); }

 private:
  fs::path dir_;
};

void extract_member(const ZipReader& reader, const ZipEntry& entry, const fs::path& destination_root) {
  const fs::path target = safe_zip_member(entry.name, destination_root);
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) throw RuntimeError("Could not write " + path_text(target));
  reader.read(entry, [&](std::string_view chunk) {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) throw RuntimeError("Could not write " + path_text(target));
  }, CHUNK_BYTES);
  out.close();
  if (!out) throw RuntimeError("Could not write " + path_text(target));
}

// The member directory and metadata bytes of one saved model, as its own import will find them.
struct ModelMembers {
  std::string slug;
  fs::path model_file;
  std::string metadata_bytes;
};

ModelMembers model_members(const SavedModelInfo& info, std::set<std::string>& used_slugs) {
  ModelMembers members;
  members.model_file = info.model_path;
  const fs::path metadata_path = info.path / TRAINED_MODEL_JSON;
  members.metadata_bytes = read_file_bytes(metadata_path);

  // The record's slug names the member directory when it is one plain, unused path component;
  // otherwise (a hand-edited slug with "/" or "..", or two models claiming one slug) the
  // directory's own name, which is unique among its siblings.
  const std::string dir_name = detail::directory_name(info.path);
  const auto usable = [&](const std::string& slug) {
    return !slug.empty() && slug.find('/') == std::string::npos && is_safe_zip_name(slug + "/" + MODEL_MEMBER) &&
           !used_slugs.count(slug);
  };
  members.slug = usable(info.slug) ? info.slug : dir_name;
  if (!usable(members.slug)) {
    throw ValueError("Saved model folder " + quoted_literal(dir_name) + " cannot be exported: its name is not a safe "
                     "archive path or is used by another saved model.");
  }
  used_slugs.insert(members.slug);

  // The import finds the model through trained_model.json's model_file (default model.pt) and
  // lists it under its slug: rewrite the record when either would not match the member names.
  Json data = read_json_file(metadata_path);
  bool rewrite = false;
  if (data.is_object()) {
    const Json model_file = member_or_null(data, "model_file");
    if (!model_file.is_null() && !(model_file.is_string() && model_file.get<std::string>() == MODEL_MEMBER)) {
      data["model_file"] = MODEL_MEMBER;
      rewrite = true;
    }
    const Json slug = member_or_null(data, "slug");
    if (!slug.is_null() && json_text(slug) != members.slug) {
      data["slug"] = members.slug;
      rewrite = true;
    }
  }
  if (rewrite) members.metadata_bytes = to_pretty_json(data);
  return members;
}

fs::path package_output_path(fs::path output) {
  if (output.extension() != LDVA_PACKAGE_EXT) output.replace_extension(LDVA_PACKAGE_EXT);
  return output;
}

Project with_metadata_field(const Project& project, std::optional<Json> ProjectMetadata::*field,
                            const std::optional<Json>& record, const char* key) {
  if (record && !record->is_null() && !record->is_object()) {
    throw TypeError(std::string(key) + " must be a JSON object or null.");
  }
  Project updated = project;
  updated.metadata.*field = (record && record->is_object()) ? record : std::nullopt;
  updated.metadata.updated_at = utc_now_iso();
  write_project_metadata(updated.root, updated.metadata);
  return updated;
}

}  // namespace

fs::path export_project(const Project& project, const fs::path& output, const std::optional<SigningIdentity>& identity) {
  if (project.is_inference_only()) throw ValueError("Cannot export an already-imported project.");
  const fs::path target = package_output_path(output);
  const std::vector<SavedModelInfo> saved = scan_saved_models(project);
  if (saved.empty()) throw ValueError("This project has no trained models to export.");
  const int schema = identity ? LDVA_PACKAGE_LATEST_SCHEMA_VERSION : LDVA_PACKAGE_SCHEMA_VERSION;

  std::vector<ZipMember> members;
  std::vector<std::pair<std::string, std::string>> hashes;  // path, sha256
  std::uint64_t total_bytes = 0;
  const auto add_bytes = [&](std::string name, std::string bytes) {
    hashes.emplace_back(name, sha256_of(bytes));
    total_bytes += bytes.size();
    members.push_back(ZipMember{std::move(name), std::move(bytes), std::nullopt});
  };

  std::set<std::string> used_slugs;
  std::vector<ModelMembers> models;
  Json slugs = Json::array();
  for (const SavedModelInfo& info : saved) {
    models.push_back(model_members(info, used_slugs));
    slugs.push_back(models.back().slug);
  }

  const std::time_t stamp = std::time(nullptr);
  Json descriptor = Json::object();
  descriptor["ldva_package_schema_version"] = schema;
  descriptor["package_type"] = "inference";
  descriptor["name"] = project.metadata.name;
  descriptor["slug"] = project.metadata.slug;
  descriptor["model_version"] = project.metadata.model_version;
  descriptor["description"] = "";
  descriptor["created_at"] = project.metadata.created_at;
  descriptor["exported_at"] = utc_now_iso();
  descriptor["trained_models"] = slugs;
  if (identity) {
    descriptor["signing"] = Json{{"algorithm", "ed25519"}, {"public_key", identity->public_key_b64()}};
  }
  add_bytes(DESCRIPTOR, to_pretty_json(descriptor));

  std::error_code ec;
  if (fs::is_regular_file(project.keybinds_path(), ec)) add_bytes(KEYBINDS, read_file_bytes(project.keybinds_path()));

  const ZipLimits limits;
  for (const ModelMembers& model : models) {
    const std::string prefix = std::string(MODELS_PREFIX) + model.slug + "/";
    // Streamed into the archive rather than held in memory: models run to hundreds of MB.
    std::uint64_t size = 0;
    hashes.emplace_back(prefix + MODEL_MEMBER, sha256_of_file(model.model_file, size));
    if (size > limits.max_per_file_uncompressed_bytes) {
      throw ValueError("Saved model " + quoted_literal(model.slug) + " is too large to export (" +
                       std::to_string(size) + " bytes; the limit is " +
                       std::to_string(limits.max_per_file_uncompressed_bytes) + ").");
    }
    total_bytes += size;
    members.push_back(ZipMember{prefix + MODEL_MEMBER, {}, model.model_file});
    add_bytes(prefix + TRAINED_MODEL_JSON, model.metadata_bytes);
  }
  if (total_bytes > limits.max_uncompressed_bytes) {
    throw ValueError("The saved models are too large to export together (" + std::to_string(total_bytes) +
                     " bytes; the limit is " + std::to_string(limits.max_uncompressed_bytes) + ").");
  }

  if (identity) {
    std::sort(hashes.begin(), hashes.end());
    Json files = Json::array();
    for (const auto& [path, sha] : hashes) files.push_back(Json{{"path", path}, {"sha256", sha}});
    Json manifest = Json::object();
    manifest["files"] = files;
    manifest["model_version"] = project.metadata.model_version;
    manifest["slug"] = project.metadata.slug;
    std::string manifest_bytes = to_canonical_ascii_json(manifest);
    std::string signature = identity->sign(manifest_bytes);
    members.push_back(ZipMember{MANIFEST, std::move(manifest_bytes), std::nullopt});
    members.push_back(ZipMember{MANIFEST_SIG, std::move(signature), std::nullopt});
  }

  // The finished archive passes the same rules import applies (count, sizes, compression
  // ratio, names, types), so this never writes a package that its own import refuses.
  write_zip(target, members, stamp, [](const fs::path& finished) {
    const ZipReader reader = ZipReader::open(finished);
    try {
      assert_safe_archive(reader.entries(), ZipLimits{}, allowed_extensions());
    } catch (const UnsafeZipMemberError& error) {
      throw UnsafeZipMemberError(error.code(),
                                 std::string("The package would be refused on import: ") + error.what());
    }
  });
  return target;
}

PackageReport verify_package(const fs::path& package, bool allow_unsigned) {
  std::error_code ec;
  if (!fs::exists(package, ec)) throw FileNotFoundError("Package not found: " + path_text(package));
  const ZipReader reader = ZipReader::open(package);
  CheckedPackage checked = check_package(reader, allow_unsigned);

  PackageReport report;
  report.schema_version = checked.schema_version;
  report.name = text_or_empty(checked.descriptor, "name");
  report.slug = text_or_empty(checked.descriptor, "slug");
  report.model_version = checked.model_version;
  report.signed_package = checked.signed_package;
  report.public_key_fingerprint = checked.public_key_fingerprint;
  for (const ZipEntry& entry : reader.entries()) {
    if (entry.is_directory()) continue;
    auto known = checked.hashes.find(entry.name);
    std::string sha = known != checked.hashes.end() ? known->second : sha256_of_member(reader, entry);
    report.members.push_back(PackageReport::Member{entry.name, entry.uncompressed_size, std::move(sha)});
  }
  return report;
}

Project import_project(const fs::path& projects_root, const fs::path& package, bool allow_unsigned) {
  std::error_code ec;
  if (!fs::exists(package, ec)) throw FileNotFoundError("Package not found: " + path_text(package));
  const ZipReader reader = ZipReader::open(package);
  const CheckedPackage checked = check_package(reader, allow_unsigned);
  const Json& descriptor = checked.descriptor;

  // Everything below writes; all of it happens in a staging directory that only becomes the
  // project by the final rename.
  fs::create_directories(projects_root);
  std::string source = text_or_empty(descriptor, "slug");
  if (source.empty()) source = has_value(descriptor, "name") ? json_text(descriptor.at("name")) : "imported";
  const std::string base_slug = slugify(source, "imported");

  const std::string now = utc_now_iso();
  ProjectMetadata metadata;
  metadata.name = has_value(descriptor, "name") ? json_text(descriptor.at("name")) : base_slug;
  metadata.model_version = checked.model_version;
  metadata.created_at = has_value(descriptor, "created_at") ? json_text(descriptor.at("created_at")) : now;
  metadata.updated_at = now;
  metadata.project_type = "inference";
  Json imported = Json::object();
  imported["original_slug"] = text_or_empty(descriptor, "slug");
  imported["exported_at"] = text_or_empty(descriptor, "exported_at");
  imported["package_schema_version"] = checked.schema_version;
  imported["signed"] = checked.signed_package;
  if (checked.signed_package) {
    const Json& signing = descriptor.at("signing");
    imported["signing"] = Json{{"algorithm", signing.at("algorithm")}, {"public_key", signing.at("public_key")}};
  }
  metadata.imported_from = imported;

  const fs::path staging = make_staging_dir(projects_root);
  StagingGuard guard(staging);
  for (const char* sub : {"datasets", "trained_models", "checkpoints"}) fs::create_directories(staging / sub);

  if (const ZipEntry* keybinds = reader.find(KEYBINDS); keybinds && !keybinds->is_directory()) {
    write_file_bytes(staging / KEYBINDS, reader.read_all(*keybinds));
  } else {
    write_file_bytes(staging / KEYBINDS, to_pretty_json(Json::array()));
  }

  for (const ZipEntry& entry : reader.entries()) {
    if (!starts_with(entry.name, MODELS_PREFIX) || entry.name == MODELS_PREFIX) continue;
    if (entry.is_directory()) continue;  // directories come from the files' parents
    extract_member(reader, entry, staging);
  }

  const fs::path target = move_into_place(staging, projects_root, base_slug, metadata);
  guard.release();
  return load_project(target);
}

Project set_published_to(const Project& project, const std::optional<Json>& record) {
  return with_metadata_field(project, &ProjectMetadata::published_to, record, "published_to");
}

Project set_imported_from(const Project& project, const std::optional<Json>& record) {
  return with_metadata_field(project, &ProjectMetadata::imported_from, record, "imported_from");
}

}  // namespace ldv::projects
