#include "game_input/mouse_smoothing.h"

#include <gtest/gtest.h>

namespace ldv::input {
namespace {

TEST(MouseSmoothing, StepCounts) {
  struct Case {
    int dx, dy;
    double duration;
    int steps;
  };
  const Case cases[] = {
      {1, 1, 0.1, 1},      // m <= 1
      {0, 0, 0.1, 1},
      {-1, 0, 5.0, 1},
      {5, 0, 0.1, 2},      // min(24, 5, 2, 101)
      {30, 0, 0.05, 3},    // min(24, 30, 3, 51)
      {100, -7, 0.02, 9},  // min(24, 100, 9, 21)
      {1000, 0, 1.0, 24},  // capped
      {40, 3, 0.002, 3},   // limited by time: floor(2) + 1
      {40, 3, 0.0, 1},
      {3, -3, 1.0, 2},     // by distance at least 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy << " over " << c.duration);
    EXPECT_EQ(smooth_mouse_step_count(c.dx, c.dy, c.duration), c.steps);
  }
}

TEST(MouseSmoothing, PlansEvenlyTimedStepsRoundedHalfToEven) {
  using Steps = std::vector<SmoothMouseStep>;
  EXPECT_EQ(plan_smooth_mouse_move(5, 0, 0.1), (Steps{{2, 0, 0.0}, {3, 0, 0.1}}));  // 2.5 rounds to 2
  EXPECT_EQ(plan_smooth_mouse_move(30, 0, 0.05), (Steps{{10, 0, 0.0}, {10, 0, 0.025}, {10, 0, 0.05}}));
  EXPECT_EQ(plan_smooth_mouse_move(7, -3, 0.0), (Steps{{7, -3, 0.0}}));
}

TEST(MouseSmoothing, StepsAlwaysAddUpToTheMovement) {
  for (int dx : {-250, -37, -13, -2, 0, 3, 11, 12, 25, 99, 401}) {
    for (int dy : {-301, -24, -1, 0, 5, 17, 288}) {
      for (double duration : {0.003, 0.02, 0.05, 0.5}) {
        const auto plan = plan_smooth_mouse_move(dx, dy, duration);
        int sum_x = 0;
        int sum_y = 0;
        for (const auto& step : plan) {
          sum_x += step.dx;
          sum_y += step.dy;
        }
        ASSERT_EQ(sum_x, dx) << dx << "," << dy << " " << duration;
        ASSERT_EQ(sum_y, dy) << dx << "," << dy << " " << duration;
        ASSERT_EQ(static_cast<int>(plan.size()), smooth_mouse_step_count(dx, dy, duration));
        EXPECT_DOUBLE_EQ(plan.back().at_s, plan.size() > 1 ? duration : 0.0);
      }
    }
  }
}

}  // namespace
}  // namespace ldv::input
