#include "runtime/frame_pacing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "common/errors.h"
#include "common/json.h"

namespace ldv::runtime {
namespace {

bool usable_interval(const std::optional<double>& seconds) {
  return seconds && std::isfinite(*seconds) && *seconds > 0;
}

constexpr auto STOP_POLL = std::chrono::milliseconds(50);

}  // namespace

PaceMode parse_pace_mode(const std::string& text) {
  if (text == "training") return PaceMode::Training;
  if (text == "fast") return PaceMode::Fast;
  throw ValueError("pace must be fast or training, got " + quoted_literal(text) + ".");
}

std::string pace_mode_name(PaceMode mode) { return mode == PaceMode::Fast ? "fast" : "training"; }

std::string fps_text(double fps) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", fps);
  std::string text = buffer;
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text;
}

FramePace resolve_frame_pace(PaceMode mode, std::optional<double> training_interval_s) {
  if (mode == PaceMode::Fast) return {std::nullopt, "pace: as fast as possible"};
  if (!usable_interval(training_interval_s)) {
    return {std::nullopt, "pace: as fast as possible (the model stores no training frame rate)"};
  }
  return {*training_interval_s, "pace: " + fps_text(1.0 / *training_interval_s) + " fps (training)"};
}

PacerClock PacerClock::steady() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](time_point until) { std::this_thread::sleep_until(until); }};
}

FramePacer::FramePacer(std::optional<double> interval_s, PacerClock clock) : clock_(std::move(clock)) {
  if (usable_interval(interval_s)) {
    interval_ = std::chrono::duration_cast<PacerClock::time_point::duration>(std::chrono::duration<double>(*interval_s));
  }
}

void FramePacer::wait(const std::function<bool()>& stop) {
  if (!interval_) return;
  PacerClock::time_point now = clock_.now();
  if (last_) {
    const PacerClock::time_point due = *last_ + *interval_;
    if (now < due) {
      while (now < due) {
        if (stop && stop()) return;
        // Short slices, so a stop request is never kept waiting for a whole frame.
        clock_.sleep_until(std::min(due, now + STOP_POLL));
        now = clock_.now();
      }
      // A sleep that overslept a little does not push the following frames back.
      last_ = due;
      return;
    }
  }
  // First frame, or the last one ran late: the schedule starts again from now.
  last_ = now;
}

}  // namespace ldv::runtime
