// Remaining-time text: the format steps and the estimate from the pace since the first point.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "desktop_app/training/estimator.h"

namespace ldv::training {
namespace {

TEST(RemainingTime, FormatSteps) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0.0, "0s"},         {59.99, "59s"},      {60.0, "1m 00s"},  {125.7, "2m 05s"},
      {3599.9, "59m 59s"}, {3600.0, "1h 00m"},  {7385.0, "2h 03m"}, {90061.0, "25h 01m"},
      {-4.0, "0s"},        {std::nan(""), "0s"}, {std::numeric_limits<double>::infinity(), "0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_remaining(c.seconds), QString(c.text)) << c.seconds;
}

TEST(RemainingTime, EstimateFromPaceSinceFirstPoint) {
  RemainingTimeEstimator estimator;
  // The first point only fixes where the run stood (a resumed run starts past step 0).
  EXPECT_FALSE(estimator.add_point(10, 110, 100.0));
  // 10 steps in 10 s, 90 left.
  EXPECT_EQ(estimator.add_point(20, 110, 110.0), QString("~1m 30s"));
  // A smaller reported total never shortens the run: still 110.
  EXPECT_EQ(estimator.add_point(20, 50, 120.0), QString("~3m 00s"));
  // A point at the starting step counts as one step done, not a division by zero.
  RemainingTimeEstimator same_step;
  same_step.add_point(5, 10, 0.0);
  EXPECT_EQ(same_step.add_point(5, 10, 2.0), QString("~10s"));
  // Past the total nothing is left.
  EXPECT_EQ(estimator.add_point(130, 110, 150.0), QString("~0s"));
  // After a reset the next point starts over.
  estimator.reset();
  EXPECT_FALSE(estimator.add_point(0, 10, 500.0));
  EXPECT_EQ(estimator.add_point(5, 10, 505.0), QString("~5s"));
}

}  // namespace
}  // namespace ldv::training
