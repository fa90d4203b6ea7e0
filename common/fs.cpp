#include "common/fs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "common/errors.h"

namespace fs = std::filesystem;

namespace ldv {

std::string path_text(const fs::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw FileNotFoundError("No such file or directory: '" + path_text(path) + "'");
    throw RuntimeError("Could not read " + path_text(path) + ": " + std::strerror(errno));
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw RuntimeError("Could not read " + path_text(path));
  return buffer.str();
}

namespace {

// Writes all bytes and flushes them to the device; false on any failure (errno set).
bool write_and_sync(const fs::path& path, std::string_view bytes, bool sync) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  ok = (std::fflush(file) == 0) && ok;
#ifndef _WIN32
  if (ok && sync) ok = ::fsync(::fileno(file)) == 0;
#else
  (void)sync;
#endif
  const int saved = errno;
  ok = (std::fclose(file) == 0) && ok;
  if (!ok && errno == 0) errno = saved;
  return ok;
}

}  // namespace

void write_file_bytes(const fs::path& path, std::string_view bytes) {
  if (!write_and_sync(path, bytes, false)) {
    throw RuntimeError("Could not write " + path_text(path) + ": " + std::strerror(errno));
  }
}

fs::path atomic_temp_path(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".tmp");
}

void write_file_atomic(const fs::path& path, std::string_view bytes) {
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
  const fs::path temp = atomic_temp_path(path);
  std::error_code ec;
  if (!write_and_sync(temp, bytes, true)) {
    const std::string reason = std::strerror(errno);
    fs::remove(temp, ec);
    throw RuntimeError("Could not write " + path_text(path) + ": " + reason);
  }
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    throw RuntimeError("Could not replace " + path_text(path) + ": " + ec.message());
  }
}

bool is_strictly_inside(const fs::path& child, const fs::path& parent) {
  auto c = child.begin();
  auto p = parent.begin();
  for (; p != parent.end(); ++p, ++c) {
    if (p->empty()) continue;  // a trailing separator yields an empty last element
    if (c == child.end() || *c != *p) return false;
  }
  for (; c != child.end(); ++c) {
    if (!c->empty() && *c != ".") return true;
  }
  return false;
}

fs::path resolve_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  return resolved;
}

}  // namespace ldv
