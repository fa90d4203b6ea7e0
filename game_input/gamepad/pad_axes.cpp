#include "game_input/gamepad/pad_axes.h"

#include <algorithm>
#include <cmath>

#include "game_input/motion_scales.h"

namespace ldv::input {

int axis_from_float(double value) {
  if (std::isnan(value)) return 0;
  const double clamped = std::clamp(value, -1.0, 1.0);
  return static_cast<int>(round_half_even(clamped * STICK_AXIS_MAX));
}

}  // namespace ldv::input
