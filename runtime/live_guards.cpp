#include "runtime/live_guards.h"

#include <cmath>

#include "common/errors.h"

namespace ldv::runtime {

bool all_numbers_finite(const Json& scores) {
  if (scores.is_number_float()) return std::isfinite(scores.get<double>());
  if (scores.is_object() || scores.is_array()) {
    for (const Json& item : scores) {
      if (!all_numbers_finite(item)) return false;
    }
  }
  return true;
}

namespace {

void put_at_rest(Json& value) {
  if (value.is_number()) {
    value = 0;
  } else if (value.is_array() || value.is_object()) {
    for (Json& item : value) put_at_rest(item);
  }
}

}  // namespace

void rest_disabled_sections(Json& token, const std::map<std::string, bool>& capabilities) {
  if (!token.is_object()) return;
  for (const auto& [section, enabled] : capabilities) {
    if (enabled) continue;
    const auto found = token.find(section);
    if (found != token.end()) put_at_rest(*found);
  }
}

std::optional<recorder::WindowInfo> find_game_window(const recorder::WindowCapture& capture, std::string_view id) {
  try {
    return capture.get_window_by_id(id, true);
  } catch (const LookupError&) {
    return std::nullopt;
  }
}

}  // namespace ldv::runtime
