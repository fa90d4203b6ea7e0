#pragma once
// Pacing live play to the frame rate the model was trained at. A policy sees a window of recent
// frames; played faster than its recordings were taken, that window covers less time than in
// training and every motion looks slower to it. The loop therefore waits between frames so that
// they are taken at the training data's interval, unless the user asks for as fast as possible.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace ldv::runtime {

enum class PaceMode { Training, Fast };

// "training" or "fast"; ValueError "pace must be fast or training, got 'x'." otherwise.
PaceMode parse_pace_mode(const std::string& text);
std::string pace_mode_name(PaceMode mode);

struct FramePace {
  std::optional<double> interval_s;  // seconds between frame starts; none: as fast as possible
  std::string status;                // one status line that says which
};

// The pace to play at. `training_interval_s` is the training data's seconds per frame when the
// model stores it (finite and > 0 to count). Statuses: "pace: 10 fps (training)",
// "pace: as fast as possible", or, asked for the training rate of a model that stores none,
// "pace: as fast as possible (the model stores no training frame rate)".
FramePace resolve_frame_pace(PaceMode mode, std::optional<double> training_interval_s);

// "10", "12.5", "15" (one decimal at most).
std::string fps_text(double fps);

// The clock the pacer reads and sleeps on; tests hand in a virtual one.
struct PacerClock {
  using time_point = std::chrono::steady_clock::time_point;
  std::function<time_point()> now;
  std::function<void(time_point)> sleep_until;
  static PacerClock steady();
};

// Spaces frame starts `interval` apart. A frame that ran late is followed at once, and the
// schedule starts again from there: no burst of frames to catch up.
class FramePacer {
 public:
  explicit FramePacer(std::optional<double> interval_s, PacerClock clock = PacerClock::steady());

  // Waits until the next frame is due and marks its start. Returns at once when unpaced and on
  // the first frame after construction or reset(). `stop` is asked at least every 50 ms; when it
  // says true the wait ends early and the frame is not marked.
  void wait(const std::function<bool()>& stop = {});

  // The next frame starts a new schedule (after a pause or while the game had no focus).
  void reset() { last_.reset(); }

  bool paced() const { return interval_.has_value(); }

 private:
  std::optional<PacerClock::time_point::duration> interval_;
  PacerClock clock_;
  std::optional<PacerClock::time_point> last_;
};

}  // namespace ldv::runtime
