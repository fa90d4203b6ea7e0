// Pacing live frames to the training frame rate, on a virtual clock: no test here waits.
#include "runtime/frame_pacing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/errors.h"

namespace ldv::runtime {
namespace {

using namespace std::chrono_literals;
using time_point = PacerClock::time_point;

// Time moves only when the code under test sleeps or the test says work was done.
struct VirtualClock {
  time_point t{};
  std::chrono::milliseconds oversleep{0};  // every sleep ends this much late, like a busy system
  std::vector<std::chrono::milliseconds> sleeps;

  PacerClock clock() {
    return {[this] { return t; },
            [this](time_point until) {
              sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - t));
              if (until > t) t = until;
              t += oversleep;
            }};
  }
  long ms() const { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()); }
};

// A live loop in miniature: wait for the frame, note when it starts, then spend the frame's work.
std::vector<long> frame_starts(FramePacer& pacer, VirtualClock& clock, const std::vector<long>& work_ms) {
  std::vector<long> starts;
  for (long work : work_ms) {
    pacer.wait();
    starts.push_back(clock.ms());
    clock.t += std::chrono::milliseconds(work);
  }
  return starts;
}

TEST(FramePacing, PaceFollowsTheModelsTrainingIntervalOrTheUsersChoice) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    PaceMode mode;
    std::optional<double> training_interval;
    std::optional<double> interval;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"recorded at 10 fps", PaceMode::Training, 0.1, 0.1, "pace: 10 fps (training)"},
      {"a fractional rate", PaceMode::Training, 0.08, 0.08, "pace: 12.5 fps (training)"},
      {"a mean interval close to a whole rate", PaceMode::Training, 1.0 / 15.0, 1.0 / 15.0, "pace: 15 fps (training)"},
      {"as fast as possible by choice", PaceMode::Fast, 0.1, std::nullopt, "pace: as fast as possible"},
      {"a model without timing", PaceMode::Training, std::nullopt, std::nullopt,
       "pace: as fast as possible (the model stores no training frame rate)"},
      {"a zero interval is no timing", PaceMode::Training, 0.0, std::nullopt,
       "pace: as fast as possible (the model stores no training frame rate)"},
      {"a NaN interval is no timing", PaceMode::Training, nan, std::nullopt,
       "pace: as fast as possible (the model stores no training frame rate)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FramePace pace = resolve_frame_pace(c.mode, c.training_interval);
    EXPECT_EQ(pace.status, c.status);
    ASSERT_EQ(pace.interval_s.has_value(), c.interval.has_value());
    if (c.interval) {
      EXPECT_DOUBLE_EQ(*pace.interval_s, *c.interval);
    }
  }
}

TEST(FramePacing, ModeNamesReadBackAndAnythingElseIsRefused) {
  for (PaceMode mode : {PaceMode::Training, PaceMode::Fast}) EXPECT_EQ(parse_pace_mode(pace_mode_name(mode)), mode);
  for (const std::string bad : {"", "Fast", "10", "realtime"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_pace_mode(bad), ValueError);
  }
  try {
    parse_pace_mode("slow");
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()), "pace must be fast or training, got 'slow'.");
  }
}

TEST(FramePacer, SpacesFrameStartsAtTheIntervalWithoutBurstsOrDrift) {
  struct Case {
    std::string name;
    std::optional<double> interval;
    std::vector<long> work_ms;  // time each frame takes (grab + backbone + policy + input)
    std::chrono::milliseconds oversleep;
    std::vector<long> starts;
  };
  const std::vector<Case> cases = {
      {"a fast backbone waits out the interval", 0.1, {5, 5, 5, 5}, 0ms, {0, 100, 200, 300}},
      {"unpaced runs back to back", std::nullopt, {5, 5, 5, 5}, 0ms, {0, 5, 10, 15}},
      {"frames slower than the interval follow at once", 0.1, {150, 150, 150}, 0ms, {0, 150, 300}},
      {"one late frame restarts the schedule, no catch-up burst", 0.1, {5, 170, 5, 5}, 0ms, {0, 100, 270, 370}},
      {"oversleeping does not add up", 0.1, {5, 5, 5, 5}, 3ms, {0, 103, 203, 303}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    clock.oversleep = c.oversleep;
    FramePacer pacer(c.interval, clock.clock());
    EXPECT_EQ(pacer.paced(), c.interval.has_value());
    EXPECT_EQ(frame_starts(pacer, clock, c.work_ms), c.starts);
    if (!c.interval) {
      EXPECT_TRUE(clock.sleeps.empty());
    }
  }
}

TEST(FramePacer, ResetStartsAFreshScheduleAndAStopEndsTheWaitWithinASlice) {
  VirtualClock clock;
  FramePacer pacer(1.0, clock.clock());  // a slow rate, so that a stop lands mid-wait
  pacer.wait();
  clock.t += 10ms;
  pacer.reset();  // as after a pause: the next frame goes at once
  pacer.wait();
  EXPECT_EQ(clock.ms(), 10);
  EXPECT_TRUE(clock.sleeps.empty());

  int asked = 0;
  pacer.wait([&] { return ++asked > 3; });
  EXPECT_EQ(clock.ms(), 160);  // three 50 ms slices, then the stop
  for (const auto& slice : clock.sleeps) EXPECT_LE(slice, 50ms);

  // The stopped wait marked no frame: the next one is still due at 1010 ms.
  pacer.wait();
  EXPECT_EQ(clock.ms(), 1010);
}

}  // namespace
}  // namespace ldv::runtime
