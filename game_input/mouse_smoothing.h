#pragma once
// Spreading one mouse movement over a duration: a few evenly timed steps that always add up
// exactly to the requested movement.
#include <vector>

namespace ldv::input {

inline constexpr double DEFAULT_MOUSE_SMOOTHING_MAX_STEP_PX = 12.0;          // longest wanted step
inline constexpr double DEFAULT_MOUSE_SMOOTHING_MIN_STEP_INTERVAL_S = 0.001;  // shortest wanted gap
inline constexpr int DEFAULT_MOUSE_SMOOTHING_MAX_STEPS = 24;                  // most steps per move

// m = max(|dx|, |dy|): 1 when m <= 1, else max(1, min(24, m, max(2, ceil(m / 12)),
// floor(duration / 0.001) + 1)).
int smooth_mouse_step_count(int dx, int dy, double duration_s);

struct SmoothMouseStep {
  int dx = 0;
  int dy = 0;
  double at_s = 0.0;  // offset from the start of the movement
  bool operator==(const SmoothMouseStep&) const = default;
};

// Every step of the movement, zero steps included (they are timed but not sent): step i of n
// goes to the nearest integers (halves to even) of (dx, dy) * i / n, at duration * (i - 1) /
// (n - 1). A single step is the whole movement at 0.
std::vector<SmoothMouseStep> plan_smooth_mouse_move(int dx, int dy, double duration_s);

}  // namespace ldv::input
