#pragma once
// Installing a verified release archive over the running installation, and starting the new
// program. One implementation per platform (apply_linux.cpp; apply_other.cpp where installing is
// not available yet). Nothing here checks signatures: the archive handed in has been verified.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop_app/services/updater/updater_error.h"
#include "project_system/zip_safe.h"

namespace ldv::updater {

// Release archives hold a whole installation (the program, its tools and resources), so their
// limits are wider than a project package's; names, entry types and ratios follow the same rules.
inline projects::ZipLimits release_archive_limits() {
  projects::ZipLimits limits;
  limits.max_file_count = 20000;
  limits.max_uncompressed_bytes = std::uint64_t{4} << 30;           // 4 GiB
  limits.max_per_file_uncompressed_bytes = std::uint64_t{2} << 30;  // 2 GiB
  return limits;
}

struct ApplyOptions {
  projects::ZipLimits limits = release_archive_limits();
  // Called before each replacement step with its index and the installed path it replaces
  // (relative to the installation directory); throwing aborts the installation, which is then
  // rolled back. Tests use it to fail part-way.
  std::function<void(std::size_t step, const std::string& relative_path)> before_step;
};

// The directory the release archive is laid over, for the running executable at `executable`.
// On Linux the archive mirrors an installed prefix (bin/, share/ludovane/), so it is the directory
// above bin/; an executable outside a bin/ directory has its own directory.
std::filesystem::path installation_dir_for(const std::filesystem::path& executable);

// True when the user may replace the installation's files (the directory itself and the
// directories the archive writes into).
bool installation_writable(const std::filesystem::path& install_dir);

// Unpacks `archive` into a staging directory inside `install_dir` (same filesystem, so every
// replacement is a rename), then replaces the installed files with it, keeping each replaced file
// as a backup until all are in place. Any failure puts every replaced file back, removes what was
// added and leaves the installation as it was; the error is rethrown (UpdaterError for archives
// that break the rules). `required_entry` (e.g. "bin/Ludovane") must be in the archive.
void install_archive(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                     const std::string& required_entry, const ApplyOptions& options = {});

// Starts `executable` with `arguments` (argv[1...]) and this process's environment, detached
// from this process (own session, not a child that this process must reap). Throws when the
// program could not be started.
void start_detached(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

// This process's command-line arguments after the program name.
std::vector<std::string> own_arguments();

}  // namespace ldv::updater
