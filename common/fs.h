#pragma once
// Small filesystem helpers shared by every module.
#include <filesystem>
#include <string>
#include <string_view>

namespace ldv {

// Reads a whole file as bytes. Missing file: FileNotFoundError; other failures: RuntimeError.
std::string read_file_bytes(const std::filesystem::path& path);

// Writes bytes in place (creating or truncating the file). Failures: RuntimeError naming the path.
void write_file_bytes(const std::filesystem::path& path, std::string_view bytes);

// Replaces the target atomically: writes "." + name + ".tmp" in the same directory, flushes it,
// then renames it over the target. Creates the parent directory if missing. On any failure the
// temporary file is removed and the target is left untouched.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Name of the temporary file write_file_atomic uses for a target ("." + name + ".tmp").
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// True when `child` lies strictly inside `parent` (both already resolved/canonical).
bool is_strictly_inside(const std::filesystem::path& child, const std::filesystem::path& parent);

// Canonical absolute form, following symbolic links; parts that do not exist are kept lexically.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// Path as UTF-8 text (for messages).
std::string path_text(const std::filesystem::path& path);

}  // namespace ldv
