#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "common/errors.h"
#include "game_input/motion_scales.h"

namespace ldv::input {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

std::string error_text(const std::function<void()>& action) {
  try {
    action();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "(no ValueError)";
}

TEST(RoundHalfEven, HalvesGoToTheEvenNeighbour) {
  const struct {
    double in, out;
  } cases[] = {{0.5, 0.0},  {1.5, 2.0},   {2.5, 2.0},   {-2.5, -2.0}, {-0.5, -0.0},
               {-1.5, -2.0}, {0.49, 0.0}, {0.51, 1.0}, {-16383.5, -16384.0}, {16384.5, 16384.0},
               {7.0, 7.0}};
  for (const auto& c : cases) EXPECT_EQ(round_half_even(c.in), c.out) << c.in;
}

TEST(MouseScale, NormalizeClampsAndScales) {
  EXPECT_EQ(normalize_mouse_delta(200, -1000), (NormalizedMouseDelta{0.5, -1.0}));
  EXPECT_EQ(normalize_mouse_delta(NaN, 0), (NormalizedMouseDelta{0.0, 0.0}));
  EXPECT_EQ(normalize_mouse_delta(0, INF), (NormalizedMouseDelta{0.0, 0.0}));
  EXPECT_EQ(normalize_mouse_delta(50, 25, 100.0, 50.0), (NormalizedMouseDelta{0.5, 0.5}));
}

TEST(MouseScale, DenormalizeRoundsHalfToEven) {
  EXPECT_EQ(denormalize_mouse_delta(0.00125, 0.00375), (MouseDelta{0, 2}));  // 0.5 -> 0, 1.5 -> 2
  EXPECT_EQ(denormalize_mouse_delta(-0.00625, 0.00625), (MouseDelta{-2, 2}));  // -2.5, 2.5
  EXPECT_EQ(denormalize_mouse_delta(2.0, -3.0), (MouseDelta{400, -400}));
  EXPECT_EQ(denormalize_mouse_delta(NaN, -INF), (MouseDelta{0, 0}));
  EXPECT_EQ(denormalize_mouse_delta(0.5, 0.5, 10.0, 3.0), (MouseDelta{5, 2}));  // 1.5 -> 2
}

TEST(MouseScale, RecordedDeltasSurviveTheRoundTrip) {
  for (int d = -400; d <= 400; d += 7) {
    const NormalizedMouseDelta n = normalize_mouse_delta(d, -d);
    EXPECT_EQ(denormalize_mouse_delta(n.nx, n.ny), (MouseDelta{d, -d})) << d;
  }
}

TEST(MouseScale, InvalidScalesNameTheSetting) {
  const struct {
    double x, y;
    const char* message;
  } cases[] = {
      {0.0, 400.0, "mouse_norm_abs_max_x must be a positive finite value, got 0.0."},
      {-5.0, 400.0, "mouse_norm_abs_max_x must be a positive finite value, got -5.0."},
      {400.0, NaN, "mouse_norm_abs_max_y must be a positive finite value, got nan."},
      {400.0, INF, "mouse_norm_abs_max_y must be a positive finite value, got inf."},
  };
  for (const auto& c : cases) {
    // Checked even for a zero delta, on both directions of the conversion.
    EXPECT_EQ(error_text([&] { normalize_mouse_delta(0, 0, c.x, c.y); }), c.message);
    EXPECT_EQ(error_text([&] { denormalize_mouse_delta(0, 0, c.x, c.y); }), c.message);
  }
}

TEST(MouseScale, ScalesFromDocuments) {
  EXPECT_EQ(validate_mouse_scale(Json(250), "mouse_norm_abs_max_x"), 250.0);
  EXPECT_EQ(validate_mouse_scale(Json(" 320.5 "), "mouse_norm_abs_max_y"), 320.5);
  EXPECT_EQ(error_text([] { validate_mouse_scale(Json("400x"), "mouse_norm_abs_max_x"); }),
            "mouse_norm_abs_max_x must be a positive finite value, got '400x'.");
  EXPECT_EQ(error_text([] { validate_mouse_scale(Json(0), "mouse_norm_abs_max_y"); }),
            "mouse_norm_abs_max_y must be a positive finite value, got 0.");
  EXPECT_EQ(error_text([] { validate_mouse_scale(Json(nullptr), "mouse_norm_abs_max_x"); }),
            "mouse_norm_abs_max_x must be a positive finite value, got None.");
}

TEST(StickMotion, ClampingTreatsNonNumbersAsCentre) {
  EXPECT_EQ(clamp_stick_value(1.7), 1.0);
  EXPECT_EQ(clamp_stick_value(-1.7), -1.0);
  EXPECT_EQ(clamp_stick_value(NaN), 0.0);
  EXPECT_EQ(clamp_stick_value(Json("0.25")), 0.25);
  EXPECT_EQ(clamp_stick_value(Json("left")), 0.0);
  EXPECT_EQ(clamp_stick_value(Json::array({1})), 0.0);
  EXPECT_EQ(clamp_stick_xy(2.0, -INF), (StickPosition{1.0, 0.0}));
  EXPECT_DOUBLE_EQ(stick_magnitude(3.0, 3.0), std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(stick_magnitude(0.6, -0.8), 1.0);
}

TEST(StickMotion, RadialDeadzone) {
  const struct {
    double sx, sy, deadzone, x, y;
  } cases[] = {
      {0.1, 0.05, DEFAULT_STICK_DEADZONE, 0.0, 0.0},
      {0.12, 0.0, DEFAULT_STICK_DEADZONE, 0.0, 0.0},  // exactly on the edge is still dead
      {0.56, 0.0, DEFAULT_STICK_DEADZONE, 0.5, 0.0},
      {0.0, -0.56, DEFAULT_STICK_DEADZONE, 0.0, -0.5},
      {1.0, 0.0, DEFAULT_STICK_DEADZONE, 1.0, 0.0},
      {1.0, 1.0, DEFAULT_STICK_DEADZONE, std::sqrt(0.5), std::sqrt(0.5)},
      {0.1, 0.05, 0.0, 0.1, 0.05},
      {0.1, 0.05, -0.3, 0.1, 0.05},  // below zero clamps to no dead zone
      {0.9, 0.9, 1.0, 0.0, 0.0},
      {0.9, 0.0, 4.0, 0.0, 0.0},     // above one clamps to everything dead
      {3.0, 0.0, 0.5, 1.0, 0.0},     // input clamped before measuring
  };
  for (const auto& c : cases) {
    const StickPosition p = apply_stick_deadzone(c.sx, c.sy, c.deadzone);
    EXPECT_NEAR(p.x, c.x, 1e-12) << c.sx << "," << c.sy << " dz " << c.deadzone;
    EXPECT_NEAR(p.y, c.y, 1e-12) << c.sx << "," << c.sy << " dz " << c.deadzone;
  }
}

TEST(StickMotion, DeadzoneFromDocument) {
  EXPECT_EQ(apply_stick_deadzone(0.56, 0.0, Json(0.12)).x, apply_stick_deadzone(0.56, 0.0).x);
  EXPECT_EQ(apply_stick_deadzone(0.1, 0.05, Json("0")), (StickPosition{0.1, 0.05}));
  EXPECT_EQ(error_text([] { apply_stick_deadzone(0.1, 0.1, Json("wide")); }),
            "Stick deadzone must be a number, got 'wide'.");
}

TEST(StickMotion, DefaultAxisIndices) {
  EXPECT_EQ(resolve_default_axis_indices("left"), (std::pair{0, 1}));
  EXPECT_EQ(resolve_default_axis_indices("  Right \t"), (std::pair{2, 3}));
  EXPECT_EQ(error_text([] { resolve_default_axis_indices("middle"); }),
            "Unsupported stick role 'middle'; expected 'left' or 'right'.");
  EXPECT_EQ(error_text([] { resolve_default_axis_indices(" Both "); }),
            "Unsupported stick role ' Both '; expected 'left' or 'right'.");
}

TEST(StickMotion, ReadFromAxesSnapshot) {
  const std::vector<double> values = {0.1, 0.2, -0.3, 1.4};
  EXPECT_EQ(read_stick_xy_from_axes_snapshot(values, 2, 3), (StickPosition{-0.3, 1.0}));
  EXPECT_EQ(read_stick_xy_from_axes_snapshot(values, 1, 0), (StickPosition{0.2, 0.1}));
  EXPECT_EQ(read_stick_xy_from_axes_snapshot(values, 4, 0), (StickPosition{}));
  EXPECT_EQ(read_stick_xy_from_axes_snapshot(values, 0, -1), (StickPosition{}));
  EXPECT_EQ(read_stick_xy_from_axes_snapshot({}, 0, 1), (StickPosition{}));
}

}  // namespace
}  // namespace ldv::input
