#include "models/io/atomic_file.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include "common/errors.h"
#include "common/fs.h"

namespace fs = std::filesystem;

namespace ldv::models::io {

namespace {

// Old unstamped leftovers can only be judged by age; a live writer touches its file far more
// often than this while it writes.
constexpr auto UNSTAMPED_LEFTOVER_AGE = std::chrono::minutes(10);

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

long long current_pid() {
#ifdef _WIN32
  return ::_getpid();
#else
  return ::getpid();
#endif
}

std::string stamp_at(long long ns) { return std::to_string(current_pid()) + "_" + std::to_string(ns); }

fs::path temp_path_at(const fs::path& target, long long ns) {
  return target.parent_path() / ("." + target.filename().string() + "." + stamp_at(ns) + ".tmp");
}

bool all_digits(std::string_view text) {
  if (text.empty() || text.size() > 19) return false;  // 19 digits always fit a 64-bit integer
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

long long to_number(std::string_view digits) { return std::stoll(std::string(digits)); }

bool sync_file(std::FILE* file) {
  if (std::fflush(file) != 0) return false;
#ifdef _WIN32
  return ::_commit(::_fileno(file)) == 0;
#else
  return ::fsync(::fileno(file)) == 0;
#endif
}

}  // namespace

std::string writer_stamp() { return stamp_at(now_ns()); }

fs::path unique_temp_path(const fs::path& target) { return temp_path_at(target, now_ns()); }

std::optional<std::string> temp_file_stamp(const std::string& file_name) {
  constexpr std::string_view SUFFIX = ".tmp";
  if (file_name.size() <= 1 + SUFFIX.size() || file_name[0] != '.' || !file_name.ends_with(SUFFIX)) {
    return std::nullopt;
  }
  const std::string_view inner = std::string_view(file_name).substr(1, file_name.size() - 1 - SUFFIX.size());
  const size_t dot = inner.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;  // the target's name must be there
  const std::string_view stamp = inner.substr(dot + 1);
  const size_t underscore = stamp.find('_');
  const bool with_pid = underscore != std::string_view::npos && all_digits(stamp.substr(0, underscore)) &&
                        all_digits(stamp.substr(underscore + 1));
  if (!with_pid && !all_digits(stamp)) return std::nullopt;
  return std::string(stamp);
}

bool process_is_alive(std::int64_t pid) {
  if (pid <= 0) return false;
  if (pid == current_pid()) return true;
#ifdef _WIN32
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return running;
#else
  if (pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 only checks: EPERM means the process exists but belongs to someone else.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

bool left_by_gone_writer(const fs::path& path, std::string_view stamp) {
  const size_t underscore = stamp.find('_');
  if (underscore != std::string_view::npos) {
    const std::string_view pid = stamp.substr(0, underscore);
    if (!all_digits(pid) || !all_digits(stamp.substr(underscore + 1))) return false;
    return !process_is_alive(to_number(pid));
  }
  if (!all_digits(stamp)) return false;
  std::error_code ec;
  const auto modified = fs::last_write_time(path, ec);
  if (ec) return false;
  return fs::file_time_type::clock::now() - modified > UNSTAMPED_LEFTOVER_AGE;
}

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
