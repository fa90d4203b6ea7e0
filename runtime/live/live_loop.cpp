#include "runtime/live/live_loop.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <thread>
#include <utility>

#include "common/errors.h"
#include "common/json.h"
#include "runtime/executor.h"
#include "runtime/guardian/input_guardian.h"
#include "runtime/live_guards.h"

namespace ldv::runtime {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double round6(double value) { return std::nearbyint(value * 1e6) / 1e6; }

std::string fixed3(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return buffer;
}

}  // namespace

LiveLoop::LiveLoop(models::v1::LiveInferenceRuntime& runtime, LiveLoopOptions options)
    : runtime_(runtime), options_(std::move(options)) {
  make_input = [] {
    input::InputLibrary::Options library;
    library.mouse = std::make_shared<input::MouseController>();
    return std::make_unique<input::InputLibrary>(std::move(library));
  };
  make_capture = [] { return recorder::WindowCapture(recorder::CaptureBackend::Screen, true); };
  make_focus_probe = make_window_focus_probe;
}

void LiveLoop::emit(const std::string& text) const {
  if (options_.status) options_.status(text);
}

void LiveLoop::release_held(input::InputLibrary& input) {
  held_.release_all(input);
}

// Pause and focus loss: nothing stays pressed, the cursor is the player's again.
void LiveLoop::let_go(input::InputLibrary& input) {
  release_held(input);
  try {
    input.release_control();
    input.set_mouse_mode("camera");
  } catch (...) {
  }
}

LiveLoopResult LiveLoop::run() {
  LiveLoopResult result;
  emit(runtime_.feature_precision().status_text());
  emit("Initializing window capture and input backend.");
  recorder::WindowCapture capture = make_capture();
  std::unique_ptr<input::InputLibrary> input = make_input();

  // If this process dies without the clean-up below (killed, crashed), the guardian lets go of
  // what the agent held.
  std::unique_ptr<InputGuardian> guardian = InputGuardian::start();
  if (!guardian->warning().empty()) {
    const std::string line = "[inference:guardian] warning: " + guardian->warning();
    if (options_.diagnostics) options_.diagnostics(line);
    else std::cerr << line << "\n";
  }
  held_.set_observer(guardian.get());

  // Whatever ends the run, nothing the agent pressed stays down.
  struct CleanUp {
    LiveLoop& loop;
    input::InputLibrary& input;
    InputGuardian& guardian;
    ~CleanUp() {
      try {
        loop.release_held(input);
      } catch (const std::exception& error) {
        loop.emit(std::string("Failed to release tracked inputs cleanly: ") + error.what());
      }
      loop.held_.set_observer(nullptr);
      guardian.close();
      try {
        input.close();
      } catch (const std::exception& error) {
        loop.emit(std::string("Failed to close input backend cleanly: ") + error.what());
      }
    }
  } clean_up{*this, *input, *guardian};

  emit("Locating selected window (id=" + options_.window_id + ").");
  recorder::WindowInfo window = capture.get_window_by_id(options_.window_id, true);
  emit("Opening low-latency screen capture session.");
  recorder::WindowCaptureSession session = capture.open_live_session(window, recorder::CaptureBackend::Screen);

  const std::optional<std::map<std::string, bool>> capabilities =
      options_.capabilities.empty() ? std::nullopt : std::optional(options_.capabilities);
  emit("Capturing preflight frame.");
  const image::Image preflight = session.capture_image(window);
  emit("Running one preflight inference frame without sending input.");
  runtime_.predict_action_token(preflight, 0.5, std::nullopt, std::nullopt, std::nullopt, capabilities);
  if (!all_numbers_finite(runtime_.last_prediction_scores())) throw RuntimeError(NON_FINITE_OUTPUTS_MESSAGE);
  runtime_.reset_history();

  emit("Starting input monitor.");
  input->start_monitoring();

  if (options_.countdown_s > 0) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(options_.countdown_s));
    long shown = -1;
    while (Clock::now() < end) {
      if (stop_.load()) {
        result.finished = "Inference was stopped before the agent became active.";
        emit(result.finished);
        return result;
      }
      const long remaining = static_cast<long>(std::ceil(seconds_between(Clock::now(), end)));
      if (remaining != shown) {
        shown = remaining;
        emit("Agent becomes active in " + std::to_string(remaining) + "s.");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  emit("Inference active on " + options_.window_label + ".");
  const FramePace pace = resolve_frame_pace(options_.pace, runtime_.training_frame_interval());
  emit(pace.status);
  FramePacer pacer(pace.interval_s, pace_clock);
  const auto start = Clock::now();
  auto next_lookup = start + std::chrono::seconds(1);
  std::optional<Json> previous;
  std::optional<Clock::time_point> previous_frame_time;
  bool paused = false;
  bool pause_was_held = false;
  bool pause_down = false;  // the pause key's state as its events tell it
  bool ui_was_active = false;
  bool first_ui_report = true;
  std::unique_ptr<FocusProbe> focus;
  if (options_.hold_while_unfocused && make_focus_probe) focus = make_focus_probe(options_.window_id);
  bool holding = false;
  // A tap shorter than a frame must still count, so presses are read from the monitor's event
  // stream (auto-repeats of a held key are not new presses); the key's current state covers back
  // ends that report no events. Also read while waiting for the next paced frame and right before
  // a frame's keys are sent, so a pause takes effect at once rather than a frame later.
  bool pause_pressed_early = false;
  const auto read_pause_key = [&]() -> bool {
    if (!options_.pause_key) return false;
    bool pressed = false;
    bool saw_event = false;
    for (const input::RawInputEvent& event : input->consume_raw_events()) {
      if (!event.vk || *event.vk != options_.pause_key->vk()) continue;
      saw_event = true;
      if (event.kind == input::RawEventKind::key_down) {
        if (!pause_down) pressed = true;
        pause_down = true;
      } else if (event.kind == input::RawEventKind::key_up) {
        pause_down = false;
      }
    }
    const bool held = input->is_key_pressed(*options_.pause_key);
    if (!saw_event && held && !pause_was_held) pressed = true;
    if (!saw_event) pause_down = held;
    pause_was_held = held;
    return pressed;
  };

  while (!stop_.load()) {
    const auto iteration_start = Clock::now();
    if (options_.max_duration_s && seconds_between(start, iteration_start) >= *options_.max_duration_s) break;

    if (options_.pause_key) {
      const bool pressed = std::exchange(pause_pressed_early, false) | read_pause_key();
      if (pressed) {
        paused = !paused;
        previous.reset();
        previous_frame_time.reset();
        pacer.reset();
        runtime_.reset_history();
        if (options_.paused_changed) options_.paused_changed(paused);
        if (paused) {
          let_go(*input);
          const std::string key = !options_.pause_key_label.empty()
                                      ? options_.pause_key_label
                                      : options_.pause_key->label().value_or(options_.pause_key->hex());
          emit("Inference paused. Keyboard and mouse released. Press " + key + " to resume.");
        } else {
          emit("Inference resumed. Agent control will restart on the next frame.");
        }
      }
    }
    if (paused) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }

    // A closed game window is the player's way of ending the game, not a failure.
    const auto window_still_there = [&] {
      auto found = find_game_window(capture, options_.window_id);
      if (found) window = std::move(*found);
      else result.window_closed = true;
      return found.has_value();
    };
    if (Clock::now() >= next_lookup) {
      if (!window_still_there()) break;
      next_lookup = Clock::now() + std::chrono::seconds(1);
    }
    if (focus && focus->check() == FocusState::NotFocused) {
      if (!holding) {
        holding = true;
        let_go(*input);
        // Like a pause: the first frame back starts from a clean history and presses anew.
        previous.reset();
        previous_frame_time.reset();
        pacer.reset();
        runtime_.reset_history();
        emit(HOLDING_UNFOCUSED_MESSAGE);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (holding) {
      holding = false;
      emit(FOCUS_BACK_MESSAGE);
    }
    // The wait for a paced frame may be most of a frame: the pause key and the focus are watched
    // through it, so that keys the agent holds are let go at once (a held key's auto-repeats would
    // otherwise reach a window the player switched to).
    bool focus_lost_while_waiting = false;
    pacer.wait([&] {
      if (read_pause_key()) pause_pressed_early = true;
      if (!pause_pressed_early && focus && focus->check() == FocusState::NotFocused)
        focus_lost_while_waiting = true;
      return stop_.load() || pause_pressed_early || focus_lost_while_waiting;
    });
    if (stop_.load()) break;
    if (pause_pressed_early || focus_lost_while_waiting) continue;
    const auto grab_start = Clock::now();
    image::Image frame;
    try {
      frame = session.capture_image(window);
    } catch (const std::exception&) {
      if (!window_still_there()) break;
      frame = session.capture_image(window);
    }
    const auto grab_end = Clock::now();
    const auto frame_time = grab_start + (grab_end - grab_start) / 2;
    const double frame_duration =
        std::max(0.001, previous_frame_time ? seconds_between(*previous_frame_time, frame_time)
                                            : seconds_between(iteration_start, grab_end));
    previous_frame_time = frame_time;

    const bool ui_active = runtime_.ui_active();
    input->set_mouse_mode(ui_active ? "cursor" : "camera");
    Json token =
        runtime_.predict_action_token(frame, 0.5, std::nullopt, std::nullopt, frame_duration, capabilities);
    rest_disabled_sections(token, options_.capabilities);
    const auto predicted = Clock::now();
    // Non-finite outputs decode to "nothing pressed"; playing on would look like a silent agent.
    if (!all_numbers_finite(runtime_.last_prediction_scores())) throw RuntimeError(NON_FINITE_OUTPUTS_MESSAGE);
    const double since_start = seconds_between(start, frame_time);
    const std::string line = "[inference:model] frame=" + std::to_string(result.frames) + " t=" + fixed3(since_start) +
                             "s dt=" + fixed3(frame_duration) + "s raw=" +
                             to_canonical_json(runtime_.last_prediction_scores()) + " action=" + to_canonical_json(token);
    if (options_.diagnostics) options_.diagnostics(line);
    else std::cerr << line << "\n";

    // The prediction took a good part of a frame: the player may have switched windows meanwhile,
    // and keys sent now would land in the other window. Asked again right before sending; the
    // next turn then lets go and holds.
    if (focus && focus->check() == FocusState::NotFocused) continue;
    // Likewise a pause pressed while the frame was being decided: nothing more is sent.
    if (read_pause_key()) {
      pause_pressed_early = true;
      continue;
    }
    Json payload = {{"frame_id", result.frames}, {"ts", round6(since_start)}, {"dt", round6(frame_duration)},
                    {"action", token}};
    const auto executed = execute(payload, previous ? *previous : Json(), runtime_.codec(), *input, frame_duration,
                                  runtime_.max_mouse_delta_per_frame(), true, &held_);
    if (options_.frame_timing) {
      options_.frame_timing(seconds_between(grab_start, grab_end) * 1e3, seconds_between(grab_end, predicted) * 1e3,
                            seconds_between(predicted, Clock::now()) * 1e3);
    }
    const bool now_ui = runtime_.update_ui_from_executed(Json(executed));
    if (first_ui_report || now_ui != ui_was_active) {
      if (!first_ui_report) emit(now_ui ? "UI active: cursor mode" : "UI active: camera mode");
      ui_was_active = now_ui;
      first_ui_report = false;
    }
    result.actions += static_cast<std::int64_t>(executed.size());
    previous = std::move(payload);
    ++result.frames;
    result.seconds = seconds_between(start, Clock::now());
    if (options_.frame && (result.frames == 1 || result.frames % 5 == 0)) {
      options_.frame(result.frames, result.seconds, result.actions);
    }
  }
  result.seconds = seconds_between(start, Clock::now());
  if (result.window_closed) emit(GAME_WINDOW_CLOSED_MESSAGE);
  result.finished = "Inference stopped.";
  emit(result.finished);
  return result;
}

}  // namespace ldv::runtime
