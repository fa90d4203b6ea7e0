#pragma once
// The live-play loop: grab the game window, let the runtime predict the frame's action token,
// execute it, and hand control back to the player on the pause key. Every key and button the
// agent holds is released, and the virtual pad returned to rest, on pause and on every way out.
// A game window that closes ends the run like a stop; a model whose outputs are not finite ends
// it with an error. Runs on the calling thread (the inference screen's
// worker thread, or the play command's main thread).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "game_input/input_library.h"
#include "game_input/key_codes.h"
#include "models/v1/inference/live_runtime.h"
#include "recorder/capture/window_capture.h"
#include "runtime/executor.h"
#include "runtime/frame_pacing.h"
#include "runtime/window_focus.h"

namespace ldv::runtime {

struct LiveLoopOptions {
  std::string window_id;     // as the window list gives it
  std::string window_label;  // for the status lines
  double countdown_s = 5.0;
  std::optional<input::KeyCode> pause_key;
  std::string pause_key_label;  // how the pause key is named in the status; default: its own label
  std::map<std::string, bool> capabilities;  // empty: every section acts
  std::optional<double> max_duration_s;      // stop on its own after this long (headless runs)
  // Synthetic input goes only to the game: while another window has the focus the agent lets go
  // of everything and waits, and it resumes by itself when the game has the focus again. Off
  // for setups where the game never takes the focus.
  bool hold_while_unfocused = true;
  // Frames are taken at the model's training frame rate, or as fast as the machine allows.
  PaceMode pace = PaceMode::Training;

  std::function<void(const std::string&)> status;
  std::function<void(std::int64_t frames, double seconds, std::int64_t actions)> frame;
  std::function<void(bool paused)> paused_changed;
  // Per frame: milliseconds spent grabbing, predicting (features + policy) and executing.
  std::function<void(double grab_ms, double predict_ms, double execute_ms)> frame_timing;
  // One line per frame for the diagnostics stream; default: standard error.
  std::function<void(const std::string&)> diagnostics;
};

struct LiveLoopResult {
  std::string finished;  // "Inference stopped." or the countdown text
  bool window_closed = false;  // the game window went away during play (a normal stop)
  std::int64_t frames = 0;
  std::int64_t actions = 0;
  double seconds = 0.0;
};

class LiveLoop {
 public:
  LiveLoop(models::v1::LiveInferenceRuntime& runtime, LiveLoopOptions options);
  // Safe from any thread (and from a signal handler: it only stores a flag).
  void stop() { stop_.store(true); }
  std::atomic<bool>& stop_flag() { return stop_; }

  // Runs until stopped, the duration is reached, or an error escapes (after the clean-up).
  LiveLoopResult run();

  // Input and capture back ends; defaults are the platform's. Tests may replace them.
  std::function<std::unique_ptr<input::InputLibrary>()> make_input;
  std::function<recorder::WindowCapture()> make_capture;
  std::function<std::unique_ptr<FocusProbe>(const std::string& window_id)> make_focus_probe;
  // The clock the frame pacing waits on.
  PacerClock pace_clock = PacerClock::steady();

 private:
  void emit(const std::string& text) const;
  void release_held(input::InputLibrary& input);
  void let_go(input::InputLibrary& input);

  models::v1::LiveInferenceRuntime& runtime_;
  LiveLoopOptions options_;
  std::atomic<bool> stop_{false};
  HeldInputs held_;
};

}  // namespace ldv::runtime
