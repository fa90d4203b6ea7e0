#pragma once
// Mouse motion scale and stick motion helpers shared by recording, the action codec and live
// play, so that both sides agree to the last rounding step.
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace ldv::input {

// ---- mouse motion scale ------------------------------------------------------------------

// Movement per frame, in device counts, that maps to 1.0.
inline constexpr double DEFAULT_MOUSE_NORM_ABS_MAX_X = 400.0;
inline constexpr double DEFAULT_MOUSE_NORM_ABS_MAX_Y = 400.0;

struct NormalizedMouseDelta {
  double nx = 0.0;
  double ny = 0.0;
  bool operator==(const NormalizedMouseDelta&) const = default;
};

struct MouseDelta {
  int dx = 0;
  int dy = 0;
  bool operator==(const MouseDelta&) const = default;
};

// 0.0 for NaN or infinities, otherwise the value limited to [-1, 1].
double clamp_normalized_mouse_value(double value);

// Scales are checked first (also for a zero delta): not finite or not above zero gives
// ValueError "{name} must be a positive finite value, got {value}." with name
// "mouse_norm_abs_max_x" / "mouse_norm_abs_max_y".
NormalizedMouseDelta normalize_mouse_delta(double dx, double dy,
                                           double max_abs_x = DEFAULT_MOUSE_NORM_ABS_MAX_X,
                                           double max_abs_y = DEFAULT_MOUSE_NORM_ABS_MAX_Y);
// Clamped, scaled and rounded half to even (0.5 -> 0, 1.5 -> 2, -2.5 -> -2).
MouseDelta denormalize_mouse_delta(double nx, double ny,
                                   double max_abs_x = DEFAULT_MOUSE_NORM_ABS_MAX_X,
                                   double max_abs_y = DEFAULT_MOUSE_NORM_ABS_MAX_Y);

// Validates one scale given as a number; returns it. `name` is the configuration key.
double validate_mouse_scale(double value, std::string_view name);
// Validates one scale as found in a JSON document: numbers, and texts that read as a number,
// are accepted; the message shows the value as given ('400x' for a text).
double validate_mouse_scale(const Json& value, std::string_view name);

// Nearest integer, halves to the even neighbour (the rounding every motion conversion uses).
double round_half_even(double value);

// ---- stick motion ------------------------------------------------------------------------

inline constexpr double DEFAULT_STICK_DEADZONE = 0.12;

struct StickPosition {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const StickPosition&) const = default;
};

// 0.0 for non-finite values, otherwise limited to [-1, 1].
double clamp_stick_value(double value);
// As above; a value that cannot be read as a number (null, array, non-numeric text) gives 0.0.
double clamp_stick_value(const Json& value);
StickPosition clamp_stick_xy(double sx, double sy);
// Length of the clamped pair, 0 to sqrt(2).
double stick_magnitude(double sx, double sy);
// Radial dead zone: lengths up to the dead zone become (0, 0); the rest is rescaled linearly
// onto (0, 1] keeping the direction. The dead zone is clamped to [0, 1] (NaN counts as 0).
StickPosition apply_stick_deadzone(double sx, double sy, double deadzone = DEFAULT_STICK_DEADZONE);
// As above with the dead zone from a document; one that cannot be read as a number gives
// ValueError "Stick deadzone must be a number, got {value}.".
StickPosition apply_stick_deadzone(double sx, double sy, const Json& deadzone);

// "left" -> (0, 1), "right" -> (2, 3) (trimmed, any case); anything else gives ValueError
// "Unsupported stick role '{role}'; expected 'left' or 'right'.".
std::pair<int, int> resolve_default_axis_indices(std::string_view stick_role);

// The stick (values[axis_x], values[axis_y]) clamped; (0, 0) when an index is out of range.
StickPosition read_stick_xy_from_axes_snapshot(const std::vector<double>& values, int axis_x,
                                               int axis_y);

}  // namespace ldv::input
