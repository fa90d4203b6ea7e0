#include "game_input/motion_scales.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/text.h"

namespace ldv::input {
namespace {

[[noreturn]] void throw_bad_scale(std::string_view name, const std::string& shown) {
  throw ValueError(std::string(name) + " must be a positive finite value, got " + shown + ".");
}

bool is_valid_scale(double value) { return std::isfinite(value) && value > 0.0; }

// A text as a number the way a configuration reader takes it: surrounding blanks allowed, the
// whole rest must be the number.
std::optional<double> parse_number_text(const std::string& text) {
  const std::string trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(trimmed.c_str(), &end);
  if (end != trimmed.c_str() + trimmed.size()) return std::nullopt;
  return value;
}

// The number a document value stands for, if any (bools count as 1 and 0).
std::optional<double> json_number(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_number_text(value.get<std::string>());
  return std::nullopt;
}

int saturate_to_int(double value) {
  constexpr double LOW = static_cast<double>(std::numeric_limits<int>::min());
  constexpr double HIGH = static_cast<double>(std::numeric_limits<int>::max());
  return static_cast<int>(std::clamp(value, LOW, HIGH));
}

}  // namespace

double round_half_even(double value) {
  if (!std::isfinite(value)) return value;
  if (std::fabs(value - std::trunc(value)) == 0.5) return 2.0 * std::round(value / 2.0);
  return std::round(value);
}

// ---- mouse motion scale ------------------------------------------------------------------

double clamp_normalized_mouse_value(double value) {
  if (!std::isfinite(value)) return 0.0;
  return std::clamp(value, -1.0, 1.0);
}

double validate_mouse_scale(double value, std::string_view name) {
  if (!is_valid_scale(value)) throw_bad_scale(name, quoted_literal(Json(value)));
  return value;
}

double validate_mouse_scale(const Json& value, std::string_view name) {
  const std::optional<double> number = json_number(value);
  if (!number || !is_valid_scale(*number)) throw_bad_scale(name, quoted_literal(value));
  return *number;
}

NormalizedMouseDelta normalize_mouse_delta(double dx, double dy, double max_abs_x,
                                           double max_abs_y) {
  validate_mouse_scale(max_abs_x, "mouse_norm_abs_max_x");
  validate_mouse_scale(max_abs_y, "mouse_norm_abs_max_y");
  return {clamp_normalized_mouse_value(dx / max_abs_x),
          clamp_normalized_mouse_value(dy / max_abs_y)};
}

MouseDelta denormalize_mouse_delta(double nx, double ny, double max_abs_x, double max_abs_y) {
  validate_mouse_scale(max_abs_x, "mouse_norm_abs_max_x");
  validate_mouse_scale(max_abs_y, "mouse_norm_abs_max_y");
  return {saturate_to_int(round_half_even(clamp_normalized_mouse_value(nx) * max_abs_x)),
          saturate_to_int(round_half_even(clamp_normalized_mouse_value(ny) * max_abs_y))};
}

// ---- stick motion ------------------------------------------------------------------------

double clamp_stick_value(double value) {
  if (!std::isfinite(value)) return 0.0;
  return std::clamp(value, -1.0, 1.0);
}

double clamp_stick_value(const Json& value) {
  const std::optional<double> number = json_number(value);
  return number ? clamp_stick_value(*number) : 0.0;
}

StickPosition clamp_stick_xy(double sx, double sy) {
  return {clamp_stick_value(sx), clamp_stick_value(sy)};
}

double stick_magnitude(double sx, double sy) {
  const StickPosition p = clamp_stick_xy(sx, sy);
  return std::hypot(p.x, p.y);
}

StickPosition apply_stick_deadzone(double sx, double sy, double deadzone) {
  const StickPosition p = clamp_stick_xy(sx, sy);
  const double dz = std::isnan(deadzone) ? 0.0 : std::clamp(deadzone, 0.0, 1.0);
  if (dz <= 0.0) return p;
  if (dz >= 1.0) return {};
  const double magnitude = std::hypot(p.x, p.y);
  if (magnitude <= dz || magnitude <= 1e-9) return {};
  const double scaled = std::min((magnitude - dz) / std::max(1.0 - dz, 1e-6), 1.0);
  const double factor = scaled / magnitude;
  return clamp_stick_xy(p.x * factor, p.y * factor);
}

StickPosition apply_stick_deadzone(double sx, double sy, const Json& deadzone) {
  const std::optional<double> number = json_number(deadzone);
  if (!number) {
    throw ValueError("Stick deadzone must be a number, got " + quoted_literal(deadzone) + ".");
  }
  return apply_stick_deadzone(sx, sy, *number);
}

std::pair<int, int> resolve_default_axis_indices(std::string_view stick_role) {
  const std::string role = to_lower(trim(stick_role));
  if (role == "left") return {0, 1};
  if (role == "right") return {2, 3};
  throw ValueError("Unsupported stick role " + quoted_literal(stick_role) +
                   "; expected 'left' or 'right'.");
}

StickPosition read_stick_xy_from_axes_snapshot(const std::vector<double>& values, int axis_x,
                                               int axis_y) {
  const auto count = static_cast<long long>(values.size());
  if (axis_x < 0 || axis_y < 0 || axis_x >= count || axis_y >= count) return {};
  return clamp_stick_xy(values[static_cast<std::size_t>(axis_x)],
                        values[static_cast<std::size_t>(axis_y)]);
}

}  // namespace ldv::input
