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

std::optional<recorder::WindowInfo> find_game_window(const recorder::WindowCapture& capture, std::string_view id) {
  try {
    return capture.get_window_by_id(id, true);
  } catch (const LookupError&) {
    return std::nullopt;
  }
}

}  // namespace ldv::runtime
