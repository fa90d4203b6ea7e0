#pragma once
// Dataset recording: grabs the game window at the policy rate, shrinks every grab to a 224x224
// frame, encodes the input of each frame into its action token, lets the online quality
// selector choose the frames worth keeping, and writes them into a dataset directory:
//
//   frames/frame-NNNNNN.png    kept frames (uncompressed PNG, written by the frame writer)
//   action_meta.json           mouse scales and capture backend, written before the first frame
//   metadata_pending.jsonl     one sample record per kept frame, flushed line by line
//   metadata.json              the final sample records with quality fields (at the end)
//   quality_index.json         the dataset's quality statistics (at the end)
//
// A recording that ends by an error after capture began leaves frames/, action_meta.json and
// the journal; finalize_metadata completes such a directory. The recording screen's worker and
// the ldv-record tool both run record_dataset.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/json.h"
#include "game_input/cursor_visibility.h"
#include "game_input/input_library.h"
#include "game_input/key_codes.h"
#include "game_input/motion_scales.h"
#include "recorder/capture/window_capture.h"
#include "recorder/cursor_overlay.h"
#include "recorder/dataset_quality/quality.h"
#include "recorder/keybinds.h"
#include "recorder/metadata.h"
#include "recorder/recording/frame_writer.h"
#include "recorder/recording/memory_telemetry.h"
#include "recorder/recording/sample_record.h"

namespace ldv::recorder {

inline constexpr double WINDOW_REFRESH_INTERVAL_S = 0.5;
inline constexpr double START_DELAY_POLL_S = 0.1;
inline constexpr double EXIT_KEY_RELEASE_POLL_S = 0.02;
inline constexpr double MAX_SLOT_SLEEP_S = 0.05;
// A full writer queue is reported at most this often.
inline constexpr double WRITER_BACKLOG_REPORT_INTERVAL_S = 10.0;

inline constexpr const char* RECORDING_CANCELLED_MESSAGE = "Recording was cancelled before capture started.";

struct RecordDatasetResult {
  std::filesystem::path dataset_dir;
  std::int64_t raw_samples = 0;   // grabs made
  std::int64_t kept_samples = 0;  // samples written
  double duration_s = 0.0;        // from the start of capture (or of the run, when cancelled before)
  quality::DatasetQualityStats quality_stats;
  std::string capture_backend;
};

// Set by another thread (the screen's Stop button, a signal handler) to end the recording
// after the current frame.
using StopEvent = std::atomic<bool>;

// Nothing: the defaults; a configuration; or a map of its fields (DatasetQualityConfig::from_mapping).
using QualityConfigArgument = std::variant<std::monostate, quality::DatasetQualityConfig, Json>;

struct RecordDatasetOptions {
  std::string window_name;                   // query that finds the window when no id is given
  std::filesystem::path save_path;           // dataset directory, created or reused
  // Pressing it ends the recording (the screen passes its toggle key); nothing: no exit key.
  std::optional<input::KeyboardKey> exit_key = input::KeyboardKey(std::string("x"));
  std::optional<std::string> window_id;      // takes precedence over the name
  std::optional<KeybindList> keybind_definitions;  // translated to this platform by the caller
  const StopEvent* stop_event = nullptr;     // must outlive the call
  double start_delay = 3.0;
  std::function<void(const std::string&)> status_callback;  // every status text (also printed)
  std::function<void(std::int64_t kept, double seconds)> frame_callback;  // after every grab
  std::optional<std::filesystem::path> mouse_debug_path;
  double mouse_norm_abs_max_x = input::DEFAULT_MOUSE_NORM_ABS_MAX_X;
  double mouse_norm_abs_max_y = input::DEFAULT_MOUSE_NORM_ABS_MAX_Y;
  std::optional<int> gamepad_joystick_index;
  QualityConfigArgument quality_config;
  std::string capture_backend = "screen";
  double memory_telemetry_interval_s = MEMORY_TELEMETRY_INTERVAL_S;
};

// What the recording reaches the system through. Empty members mean the real thing; tests put
// a fixed window list, a scripted grabber, a fake clock or a failing file writer here.
struct RecordingServices {
  CaptureServices capture;
  std::function<std::shared_ptr<input::InputLibrary>()> make_input_library;
  std::function<double()> clock;                 // perf_counter
  std::function<void(double seconds)> sleep;     // the thread sleeps
  std::function<input::CursorVisibility()> cursor_visibility;
  std::function<std::optional<ScreenPoint>()> cursor_position;
  FrameFileWriter write_frame;                   // write_frame_png
  std::function<void(const std::string&)> print;  // a line on standard output
  // Whether a key is down right now, asked of the system (input::query_key_down); nothing when
  // unknown. Left empty it is the system's answer with the real input library, and unknown
  // with a test's own.
  std::function<std::optional<bool>(std::int64_t vk)> key_down;
};

// Records until the stop event is set or the exit key is pressed. Fails with the errors of its
// steps: window lookup errors before anything is created; RuntimeError
// "Could not create the dataset directory {path}: {reason}"; a grab that fails twice; a lookup
// error while following the window; FRAME_WRITER_FAILED_MESSAGE; journal write errors; codec
// and selector errors. The end-of-recording clean-up runs on every path.
RecordDatasetResult record_dataset(const RecordDatasetOptions& options, const RecordingServices& services = {});

// The resolved quality configuration of an argument.
quality::DatasetQualityConfig resolve_quality_config(const QualityConfigArgument& argument);

// "Saved {kept} / {raw} policy frames to {dir} (noop {percent with one decimal}%)".
std::string saved_frames_message(std::int64_t kept, std::int64_t raw, const std::filesystem::path& dataset_dir,
                                 double noop_fraction);

}  // namespace ldv::recorder
