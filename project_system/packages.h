#pragma once
// Project packages: one file with the playable part of a project (keybinds and saved models, no
// datasets, configuration or checkpoints) that another installation imports to run live play.
// Schema 2 carries a manifest of every member's SHA-256 signed with the exporting
// installation's Ed25519 key; schema 1 is unsigned and imported only when the caller allows it.
#include <filesystem>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "project_system/projects.h"
#include "project_system/signing.h"

namespace ldv::projects {

inline constexpr const char* LDVA_PACKAGE_EXT = ".ldvp";
inline constexpr int LDVA_PACKAGE_SCHEMA_VERSION = 1;
inline constexpr int LDVA_PACKAGE_LATEST_SCHEMA_VERSION = 2;
inline constexpr int LDVA_PACKAGE_SUPPORTED_SCHEMA_VERSIONS[] = {1, 2};

// A schema 1 package refused because the caller did not allow unsigned packages.
class UnsignedPackageError : public ValueError {
 public:
  using ValueError::ValueError;
};

// A schema 2 package whose signature or manifest does not hold.
class InvalidPackageSignatureError : public ValueError {
 public:
  using ValueError::ValueError;
};

// Writes the package (schema 2 with `identity`, else schema 1) and returns the path written: the
// output path with its extension replaced by ".ldvp" when it has another.
std::filesystem::path export_project(const Project& project, const std::filesystem::path& output,
                                     const std::optional<SigningIdentity>& identity = std::nullopt);

// Checks the package completely (archive rules, descriptor, signature) before writing anything,
// then creates one new inference-only project under `projects_root` and returns it loaded.
Project import_project(const std::filesystem::path& projects_root, const std::filesystem::path& package,
                       bool allow_unsigned = false);

// What `verify` reports about a package that passed every import check (nothing is written).
struct PackageReport {
  int schema_version = 0;
  std::string name;
  std::string slug;
  std::string model_version;
  bool signed_package = false;
  std::string public_key_fingerprint;  // empty when unsigned
  struct Member {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
  };
  std::vector<Member> members;
};
PackageReport verify_package(const std::filesystem::path& package, bool allow_unsigned = false);

// New metadata with the record replaced (null removes it) and updated_at now, written atomically.
Project set_published_to(const Project& project, const std::optional<Json>& record);
Project set_imported_from(const Project& project, const std::optional<Json>& record);

}  // namespace ldv::projects
