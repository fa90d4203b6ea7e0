#include "game_input/mouse_smoothing.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ldv::input {
namespace {

// Nearest integer, halves to the even neighbour (the default floating-point rounding mode).
int round_even(double value) { return static_cast<int>(std::nearbyint(value)); }

}  // namespace

int smooth_mouse_step_count(int dx, int dy, double duration_s) {
  const double m = std::max(std::abs(static_cast<double>(dx)), std::abs(static_cast<double>(dy)));
  if (m <= 1.0) return 1;
  const double by_distance = std::max(2.0, std::ceil(m / DEFAULT_MOUSE_SMOOTHING_MAX_STEP_PX));
  const double by_time = std::floor(duration_s / DEFAULT_MOUSE_SMOOTHING_MIN_STEP_INTERVAL_S) + 1.0;
  const double steps =
      std::min({static_cast<double>(DEFAULT_MOUSE_SMOOTHING_MAX_STEPS), m, by_distance, by_time});
  return static_cast<int>(std::max(1.0, steps));
}

std::vector<SmoothMouseStep> plan_smooth_mouse_move(int dx, int dy, double duration_s) {
  const int steps = smooth_mouse_step_count(dx, dy, duration_s);
  if (steps == 1) return {SmoothMouseStep{dx, dy, 0.0}};
  const double interval = duration_s / (steps - 1);
  std::vector<SmoothMouseStep> plan;
  plan.reserve(static_cast<std::size_t>(steps));
  int previous_x = 0;
  int previous_y = 0;
  for (int i = 1; i <= steps; ++i) {
    const int target_x = round_even(static_cast<double>(dx) * i / steps);
    const int target_y = round_even(static_cast<double>(dy) * i / steps);
    plan.push_back({target_x - previous_x, target_y - previous_y, interval * (i - 1)});
    previous_x = target_x;
    previous_y = target_y;
  }
  return plan;
}

}  // namespace ldv::input
