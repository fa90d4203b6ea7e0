#pragma once
// Safety rules applied to an archive before anything of it is written: entry count, size and
// compression-ratio limits (taken from the headers, never by inflating), names that could
// escape or alias the destination, entry types other than regular files and directories,
// encryption and unexpected file types.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "project_system/zip_archive.h"

namespace ldv::projects {

inline constexpr std::uint64_t DEFAULT_MAX_FILE_COUNT = 2000;
inline constexpr std::uint64_t DEFAULT_MAX_UNCOMPRESSED_BYTES = 1073741824;          // 1 GiB
inline constexpr std::uint64_t DEFAULT_MAX_PER_FILE_UNCOMPRESSED_BYTES = 629145600;  // 600 MiB
inline constexpr double DEFAULT_MAX_COMPRESSION_RATIO = 120;

struct ZipLimits {
  std::uint64_t max_file_count = DEFAULT_MAX_FILE_COUNT;
  std::uint64_t max_uncompressed_bytes = DEFAULT_MAX_UNCOMPRESSED_BYTES;
  std::uint64_t max_per_file_uncompressed_bytes = DEFAULT_MAX_PER_FILE_UNCOMPRESSED_BYTES;
  double max_compression_ratio = DEFAULT_MAX_COMPRESSION_RATIO;
};

// A value error with a machine-readable code ("unsafe_archive_path", "archive_too_large", ...).
class UnsafeZipMemberError : public ValueError {
 public:
  UnsafeZipMemberError(std::string code, const std::string& message) : ValueError(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// Checks every entry in archive order; the first failure is thrown. `allowed_extensions` are
// lower-case with their dot (".pt").
void assert_safe_archive(const std::vector<ZipEntry>& entries, const ZipLimits& limits = {},
                         const std::optional<std::set<std::string>>& allowed_extensions = std::nullopt);

// Where member `name` goes under `destination_root` (symbolic links resolved); unsafe names and
// names that resolve outside the root throw UnsafeZipMemberError "unsafe_archive_path".
std::filesystem::path safe_zip_member(std::string_view name, const std::filesystem::path& destination_root);

bool is_safe_zip_name(std::string_view name);
// Symbolic links, block and character devices, sockets and FIFOs (Unix type bits of the
// external attributes).
bool is_unsafe_entry_type(const ZipEntry& entry);

}  // namespace ldv::projects
