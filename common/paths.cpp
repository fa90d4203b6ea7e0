#include "common/paths.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace ldv::paths {
namespace {

constexpr const char* kPackagedMarker = "packaging/packaged";

using Roots = RootChoice;

std::optional<Roots>& override_slot() {
  static std::optional<Roots> slot;
  return slot;
}

fs::path executable_dir() {
  std::error_code ec;
#if defined(__APPLE__)
  char buf[4096];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) == 0) return fs::weakly_canonical(buf, ec).parent_path();
#elif defined(_WIN32)
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  if (n > 0 && n < MAX_PATH) return fs::path(buf).parent_path();
#else
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe.parent_path();
#endif
  return fs::current_path(ec);
}

fs::path env_path(const char* name) {
  const char* value = std::getenv(name);
  return (value && *value) ? fs::path(value) : fs::path();
}

}  // namespace

fs::path user_data_root() {
#if defined(__APPLE__)
  return env_path("HOME") / "Library" / "Application Support" / "Ludovane";
#elif defined(_WIN32)
  fs::path local = env_path("LOCALAPPDATA");
  if (local.empty()) local = env_path("USERPROFILE") / "AppData" / "Local";
  return local / "Ludovane" / "Ludovane";
#else
  fs::path xdg = env_path("XDG_DATA_HOME");
  if (xdg.empty() || !xdg.is_absolute()) xdg = env_path("HOME") / ".local" / "share";
  return xdg / "Ludovane";
#endif
}

namespace {

bool holds_sources(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir / "desktop_app", ec);
}

}  // namespace

RootChoice choose_roots(const fs::path& exe_dir, const fs::path& source_root, const fs::path& user_root) {
  std::error_code ec;
  for (const fs::path& candidate : {exe_dir, exe_dir / ".." / "share" / "ludovane"}) {
    if (fs::is_regular_file(candidate / kPackagedMarker, ec)) {
      return Roots{fs::weakly_canonical(candidate, ec), user_root, true};
    }
  }
  // Development build: the tree the program was built from, or else the nearest ancestor of
  // the executable that holds the sources (the tree was moved after the build).
  fs::path root = source_root;
  if (!holds_sources(root)) {
    root = exe_dir;
    for (fs::path dir = exe_dir; !dir.empty(); dir = dir.parent_path()) {
      if (holds_sources(dir)) { root = dir; break; }
      if (dir == dir.parent_path()) break;
    }
  }
  return Roots{root, root, false};
}

namespace {

const Roots& roots() {
  if (override_slot()) return *override_slot();
  static const Roots computed = choose_roots(executable_dir(), LDV_SOURCE_ROOT, user_data_root());
  return computed;
}

}  // namespace

bool is_packaged_build() { return roots().packaged; }
const fs::path& PROJECT_ROOT() { return roots().project_root; }
const fs::path& DATA_ROOT() { return roots().data_root; }
fs::path PROJECTS_DIR() { return DATA_ROOT() / "projects"; }
fs::path CAPTURES_DIR() { return DATA_ROOT() / "captures"; }
fs::path UPDATE_ROOT_JSON() { return PROJECT_ROOT() / "packaging" / "root.json"; }

void set_roots_for_testing(const fs::path& project_root, const fs::path& data_root) {
  override_slot() = Roots{project_root, data_root, false};
}

}  // namespace ldv::paths
