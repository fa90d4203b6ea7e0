#include "recorder/capture/wmctrl.h"

#include <charconv>
#include <string>

#include "common/text.h"

namespace ldv::recorder {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// Splits off up to `max_splits` white-space separated fields; the last field is the remainder of
// the line with its leading white space removed.
std::vector<std::string_view> split_fields(std::string_view line, std::size_t max_splits) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    if (i >= line.size()) break;
    if (fields.size() == max_splits) {
      fields.push_back(line.substr(i));
      break;
    }
    std::size_t end = i;
    while (end < line.size() && !is_space(line[end])) ++end;
    fields.push_back(line.substr(i, end - i));
    i = end;
  }
  return fields;
}

bool parse_int(std::string_view text, int& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::vector<WindowInfo> parse_wmctrl_windows(std::string_view output, bool include_hidden) {
  std::vector<WindowInfo> windows;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const auto fields = split_fields(line, 8);
    if (fields.size() < 9) continue;
    int x = 0, y = 0, width = 0, height = 0;
    if (!parse_int(fields[3], x) || !parse_int(fields[4], y) || !parse_int(fields[5], width) ||
        !parse_int(fields[6], height)) {
      continue;
    }
    std::string title = trim(fields[8]);
    if (width <= 0 || height <= 0 || title.empty()) continue;
    const bool visible = fields[1] != "-1";
    if (!visible && !include_hidden) continue;

    WindowInfo window;
    window.id = std::string(fields[0]);
    window.title = std::move(title);
    window.app_name = "Window";
    window.bounds = {x, y, width, height};
    window.backend = "wmctrl";
    window.is_visible = visible;
    window.is_minimized = !visible;
    if (all_digits(fields[2])) {
      long long pid = 0;
      std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), pid);
      if (pid > 0) window.pid = pid;
    }
    windows.push_back(std::move(window));
  }
  return windows;
}

}  // namespace ldv::recorder
