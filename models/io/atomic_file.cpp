#include "models/io/atomic_file.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "common/errors.h"
#include "common/fs.h"

namespace fs = std::filesystem;

namespace ldv::models::io {

namespace {

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

fs::path temp_path_at(const fs::path& target, long long stamp) {
  return target.parent_path() / ("." + target.filename().string() + "." + std::to_string(stamp) + ".tmp");
}

bool sync_file(std::FILE* file) {
  if (std::fflush(file) != 0) return false;
#ifdef _WIN32
  return ::_commit(::_fileno(file)) == 0;
#else
  return ::fsync(::fileno(file)) == 0;
#endif
}

}  // namespace

fs::path unique_temp_path(const fs::path& target) { return temp_path_at(target, now_ns()); }

void write_atomically(const fs::path& path, const std::function<void(std::FILE*)>& write) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw RuntimeError("Could not create " + path_text(parent) + ": " + ec.message());
  }

  // Exclusive creation: two writers of the same target in the same nanosecond get distinct files.
  fs::path temp;
  std::FILE* file = nullptr;
  const long long stamp = now_ns();
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    temp = temp_path_at(path, stamp + attempt);
#ifdef _WIN32
    file = ::_wfopen(temp.c_str(), L"wbx");
#else
    file = std::fopen(temp.c_str(), "wbx");
#endif
    if (!file && errno != EEXIST) break;
  }
  if (!file) throw RuntimeError("Could not write " + path_text(path) + ": " + std::strerror(errno));

  std::error_code ignored;
  try {
    write(file);
    if (std::ferror(file) || !sync_file(file)) {
      throw RuntimeError("Could not write " + path_text(path) + ": " + std::strerror(errno));
    }
    const int closed = std::fclose(file);
    file = nullptr;
    if (closed != 0) throw RuntimeError("Could not write " + path_text(path) + ": " + std::strerror(errno));
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) throw RuntimeError("Could not replace " + path_text(path) + ": " + ec.message());
  } catch (...) {
    if (file) std::fclose(file);
    fs::remove(temp, ignored);
    throw;
  }
}

}  // namespace ldv::models::io
