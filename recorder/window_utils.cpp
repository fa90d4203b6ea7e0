#include "recorder/window_utils.h"

#include <cstdio>

#include "common/text.h"
#include "recorder/capture/platform.h"

namespace ldv::recorder {

std::string WindowInfo::label() const { return app_name + " | " + (title.empty() ? "(untitled)" : title); }

std::string WindowInfo::describe() const {
  const char* state = is_minimized ? "minimized" : (!is_visible ? "hidden" : "visible");
  return label() + " [" + std::to_string(bounds.width) + "x" + std::to_string(bounds.height) + " @ " +
         std::to_string(bounds.left) + "," + std::to_string(bounds.top) + "] id=" + id + " backend=" + backend + " " +
         state;
}

std::vector<WindowInfo> list_windows(bool include_hidden) { return platform::list_windows(include_hidden); }

WindowInfo get_window_by_id(std::string_view id, bool include_hidden) {
  if (auto found = window_by_id_in(list_windows(include_hidden), id)) return *found;
  throw LookupError("Could not find a window with id=" + std::string(id) + ".");
}

std::vector<WindowInfo> find_windows(std::string_view query, bool include_hidden) {
  if (trim(query).empty()) return {};
  return find_windows_in(list_windows(include_hidden), query);
}

std::vector<WindowInfo> find_windows_in(const std::vector<WindowInfo>& windows, std::string_view query) {
  const std::string needle = to_lower(trim(query));
  if (needle.empty()) return {};
  std::vector<WindowInfo> matches;
  for (const WindowInfo& window : windows) {
    if (to_lower(window.app_name + " " + window.title).find(needle) != std::string::npos) matches.push_back(window);
  }
  return matches;
}

std::optional<WindowInfo> window_by_id_in(const std::vector<WindowInfo>& windows, std::string_view id) {
  for (const WindowInfo& window : windows) {
    if (window.id == id) return window;
  }
  return std::nullopt;
}

std::string format_window_table(const std::vector<WindowInfo>& windows) {
  std::string out;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    char index[32];
    std::snprintf(index, sizeof index, "[%2zu] ", i + 1);
    if (i) out += '\n';
    out += index + windows[i].describe();
  }
  return out;
}

std::filesystem::path default_capture_dir() { return std::filesystem::current_path() / "captures"; }

void ensure_capture_permissions(bool request_access) { platform::ensure_capture_permissions(request_access); }

}  // namespace ldv::recorder
