#pragma once
// Atomic replacement of large binary files written piece by piece (archives, arrays).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ldv::models::io {

// A stamp that names its writer: "{pid}_{nanoseconds}". Temporary files and directories carry
// one so that a later process can tell the leftovers of a killed writer from work in progress.
std::string writer_stamp();

// The temporary name used for `target`: ".{file name}.{pid}_{nanoseconds}.tmp" in the same
// directory.
std::filesystem::path unique_temp_path(const std::filesystem::path& target);

// The stamp of a temporary file name made by unique_temp_path ("{pid}_{ns}"), or of one made by
// older versions without the pid ("{ns}"); nothing for any other name.
std::optional<std::string> temp_file_stamp(const std::string& file_name);

// Whether the process with this id is running (or exists but belongs to another user).
bool process_is_alive(std::int64_t pid);

// Whether the entry at `path`, carrying `stamp`, was left by a writer that is gone: a stamp with a
// pid whose process has ended, or a stamp without a pid (older versions) on an entry untouched for
// ten minutes. Any other stamp is not a writer stamp and gives false.
bool left_by_gone_writer(const std::filesystem::path& path, std::string_view stamp);

// Creates the parent directories, opens a fresh temporary file beside `path`, lets `write` fill it,
// flushes it to the device and renames it over `path`. Whatever `write` throws, and any I/O
// failure (RuntimeError naming the path), removes the temporary file and leaves `path` untouched.
void write_atomically(const std::filesystem::path& path, const std::function<void(std::FILE*)>& write);

}  // namespace ldv::models::io
