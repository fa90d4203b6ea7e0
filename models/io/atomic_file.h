#pragma once
// Atomic replacement of large binary files written piece by piece (archives, arrays).
#include <cstdio>
#include <filesystem>
#include <functional>

namespace ldv::models::io {

// The temporary name used for `target`: ".{file name}.{nanoseconds}.tmp" in the same directory.
std::filesystem::path unique_temp_path(const std::filesystem::path& target);

// Creates the parent directories, opens a fresh temporary file beside `path`, lets `write` fill it,
// flushes it to the device and renames it over `path`. Whatever `write` throws, and any I/O
// failure (RuntimeError naming the path), removes the temporary file and leaves `path` untouched.
void write_atomically(const std::filesystem::path& path, const std::function<void(std::FILE*)>& write);

}  // namespace ldv::models::io
