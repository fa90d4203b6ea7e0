#include "recorder/recording/record_dataset.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/fs.h"
#include "common/time.h"
#include "game_input/hook/key_state.h"
#include "game_input/motion_scales.h"
#include "recorder/action_codec.h"
#include "recorder/image/resample.h"
#include "recorder/keybinds_io.h"
#include "recorder/recording/journal.h"
#include "recorder/recording/window_follower.h"

namespace ldv::recorder {
namespace {

namespace fs = std::filesystem;
using quality::QualityCandidate;
using quality::QualityCandidatePtr;

constexpr std::size_t WINDOWS_LISTED_AT_START = 5;

std::string one_decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

RecordingServices with_defaults(RecordingServices services) {
  if (!services.make_input_library) {
    services.make_input_library = [] { return std::make_shared<input::InputLibrary>(); };
    if (!services.key_down) services.key_down = input::query_key_down;
  }
  if (!services.key_down) services.key_down = [](std::int64_t) { return std::optional<bool>(); };
  if (!services.clock) services.clock = perf_counter;
  if (!services.sleep) {
    services.sleep = [](double seconds) {
      if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
  }
  if (!services.cursor_visibility) services.cursor_visibility = [] { return input::is_system_cursor_visible(); };
  if (!services.cursor_position) services.cursor_position = [] { return get_system_cursor_position(); };
  if (!services.write_frame) services.write_frame = write_frame_png;
  if (!services.print) {
    services.print = [](const std::string& line) {
      static std::mutex mutex;
      std::lock_guard lock(mutex);
      std::cout << line << std::endl;
    };
  }
  return services;
}

// What a candidate carries until it is written or given up.
struct FramePayload {
  image::Image frame;
  Json record;
  std::optional<Json> debug_row;
};

void remove_if_present(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (error) throw RuntimeError("Could not delete " + path_text(path) + ": " + error.message());
}

class DatasetRecording {
 public:
  DatasetRecording(const RecordDatasetOptions& options, RecordingServices services)
      : options_(options),
        services_(std::move(services)),
        backend_(parse_capture_backend(options.capture_backend)),
        backend_name_(capture_backend_name(backend_)),
        capture_(backend_, false, std::nullopt, services_.capture),
        codec_(options.keybind_definitions, options.mouse_norm_abs_max_x, options.mouse_norm_abs_max_y),
        config_(resolve_quality_config(options.quality_config)) {}

  RecordDatasetResult run();

 private:
  void status(const std::string& text) const {
    services_.print(text);
    if (options_.status_callback) options_.status_callback(text);
  }
  bool stop_requested() const { return options_.stop_event && options_.stop_event->load(); }
  bool exit_key_held() const { return exit_key_ && input_->is_key_pressed(input::KeyboardKey(*exit_key_)); }
  // Before capture the monitor has only just started: a toggle key held since before then is
  // known to it only from its next auto-repeat, so the system is asked as well.
  bool exit_key_still_down() const {
    return exit_key_held() || (exit_key_ && services_.key_down(exit_key_->vk()).value_or(false));
  }
  double now() const { return services_.clock(); }
  // Frames held back for ordering count as kept: they will be written.
  std::int64_t kept_so_far() const { return kept_ + static_cast<std::int64_t>(unwritten_.size()); }

  void find_window_at_start();
  void prepare_dataset_dir() const;
  bool wait_start_delay() const;
  bool wait_exit_key_release() const;
  RecordDatasetResult cancelled(double run_start) const;
  void write_action_meta() const;
  RecordDatasetResult capture(WindowInfo window);
  void capture_loop(WindowInfo& window);
  void capture_frame(WindowCaptureSession& session, WindowInfo& window, double& next_refresh);
  void write_kept(QualityCandidate& candidate);
  void write_settled(bool everything);
  void note_writer_backlog();
  void end_capture(bool failed);
  RecordDatasetResult finish();

  const RecordDatasetOptions& options_;
  RecordingServices services_;
  CaptureBackend backend_;
  std::string backend_name_;
  WindowCapture capture_;
  ActionCodec codec_;
  quality::DatasetQualityConfig config_;
  std::shared_ptr<input::InputLibrary> input_;
  std::optional<input::KeyCode> exit_key_;
  std::optional<WindowFollower> follower_;

  // Capture state.
  double capture_start_ = 0.0;
  double previous_frame_time_ = 0.0;
  std::optional<double> previous_kept_ts_;
  std::int64_t kept_ = 0;
  std::int64_t raw_ = 0;
  Json capabilities_ = Json::object();
  std::optional<quality::OnlineQualitySelector> selector_;
  // Kept frames not written yet, by raw id. A transition can still keep frames from the pre-roll
  // buffer that are older than frames kept before it; holding kept frames back until nothing older
  // can follow writes the dataset in capture order, so training windows never run backwards in
  // time and `time_since_prev_kept` is the real gap.
  std::map<std::int64_t, QualityCandidatePtr> unwritten_;
  std::optional<FrameWriter> writer_;
  std::optional<MemoryTelemetry> telemetry_;
  std::optional<JournalWriter> journal_;
  std::optional<JournalWriter> debug_journal_;
  std::optional<double> last_backlog_report_;
};

RecordDatasetResult DatasetRecording::run() {
  const double run_start = now();
  codec_.reset_state();
  input_ = services_.make_input_library();
  if (options_.exit_key) exit_key_ = input::get_keycode(*options_.exit_key);

  find_window_at_start();
  prepare_dataset_dir();

  if (options_.start_delay > 0) {
    status("Capturing starts in " + one_decimal(options_.start_delay) + " seconds...");
    if (!wait_start_delay()) return cancelled(run_start);
  } else {
    status("Capturing starts now.");
  }

  WindowInfo window = follower_->refresh();
  status("Recording window: " + window.label());

  std::optional<int> gamepad = options_.gamepad_joystick_index;
  if (!gamepad && keybinds_require_physical_gamepad(codec_.keybinds())) gamepad = 0;
  input_->start_monitoring(gamepad);
  if (exit_key_still_down()) {
    status("Release the toggle key to begin capturing...");
    if (!wait_exit_key_release()) {
      input_->stop_monitoring();
      return cancelled(run_start);
    }
  }
  return capture(std::move(window));
}

void DatasetRecording::find_window_at_start() {
  const std::vector<WindowInfo> windows = capture_.list_windows();
  for (std::size_t i = 0; i < windows.size() && i < WINDOWS_LISTED_AT_START; ++i) {
    services_.print("Window " + windows[i].id + ": " + windows[i].label());
  }
  const bool by_id = options_.window_id.has_value();
  WindowInfo window = capture_.get_window(by_id ? std::nullopt : std::optional<std::string>(options_.window_name),
                                          options_.window_id);
  follower_.emplace(capture_, options_.window_name, options_.window_id, window.title);
}

void DatasetRecording::prepare_dataset_dir() const {
  const fs::path frames = options_.save_path / FRAMES_DIRNAME;
  std::error_code error;
  fs::create_directories(frames, error);
  if (error || !fs::is_directory(frames)) {
    throw RuntimeError("Could not create the dataset directory " + path_text(options_.save_path) + ": " +
                       (error ? error.message() : std::string("not a directory")));
  }
  remove_if_present(options_.save_path / METADATA_PENDING_FILENAME);
  remove_if_present(options_.save_path / MOUSE_DEBUG_PENDING_FILENAME);
}

bool DatasetRecording::wait_start_delay() const {
  const double until = now() + options_.start_delay;
  while (true) {
    if (stop_requested()) {
      status(RECORDING_CANCELLED_MESSAGE);
      return false;
    }
    const double left = until - now();
    if (left <= 0) return true;
    services_.sleep(std::min(left, START_DELAY_POLL_S));
  }
}

bool DatasetRecording::wait_exit_key_release() const {
  while (exit_key_still_down()) {
    if (stop_requested()) {
      status(RECORDING_CANCELLED_MESSAGE);
      return false;
    }
    services_.sleep(EXIT_KEY_RELEASE_POLL_S);
  }
  return true;
}

RecordDatasetResult DatasetRecording::cancelled(double run_start) const {
  return RecordDatasetResult{options_.save_path, 0, 0, now() - run_start, quality::empty_quality_stats(config_),
                             backend_name_};
}

void DatasetRecording::write_action_meta() const {
  Json meta = Json::object();
  meta["mouse_norm_abs_max_x"] = codec_.mouse_norm_abs_max_x();
  meta["mouse_norm_abs_max_y"] = codec_.mouse_norm_abs_max_y();
  meta["capture_backend"] = backend_name_;
  write_json_atomic(options_.save_path / ACTION_META_FILENAME, meta);
}

RecordDatasetResult DatasetRecording::capture(WindowInfo window) {
  std::exception_ptr failure;
  try {
    input_->reset_raw_events();
    capture_start_ = now();
    previous_frame_time_ = capture_start_;
    selector_.emplace(codec_.keybinds(), config_);
    capabilities_ = capabilities_snapshot(codec_.keybinds());
    write_action_meta();
    writer_.emplace(services_.write_frame);
    telemetry_.emplace(options_.memory_telemetry_interval_s, capture_start_);
    status("Capture backend: " + backend_name_);
    journal_.emplace(options_.save_path / METADATA_PENDING_FILENAME);
    if (options_.mouse_debug_path) debug_journal_.emplace(options_.save_path / MOUSE_DEBUG_PENDING_FILENAME);
    capture_loop(window);
  } catch (...) {
    failure = std::current_exception();
  }
  end_capture(failure != nullptr);  // throws a clean-up failure when the loop itself did not fail
  if (failure) std::rethrow_exception(failure);
  return finish();
}

void DatasetRecording::capture_loop(WindowInfo& window) {
  const double interval = config_.policy_fps > 0 ? 1.0 / config_.policy_fps : 0.0;
  double next_slot = capture_start_;
  double next_refresh = capture_start_ + WINDOW_REFRESH_INTERVAL_S;
  WindowCaptureSession session = capture_.open_live_session(window, backend_);
  while (true) {
    writer_->check();
    if (stop_requested() || exit_key_held()) break;
    if (interval > 0) {
      const double slot_check = now();
      if (slot_check < next_slot) {
        services_.sleep(std::min(next_slot - slot_check, MAX_SLOT_SLEEP_S));
        continue;
      }
      // A late slot is taken at once and the grid restarts from it: slots missed while a grab
      // was slow are skipped, never caught up in a burst.
      next_slot += interval;
      if (next_slot <= slot_check) next_slot = slot_check + interval;
    }
    capture_frame(session, window, next_refresh);
  }
  session.close();
}

void DatasetRecording::capture_frame(WindowCaptureSession& session, WindowInfo& window, double& next_refresh) {
  if (now() >= next_refresh) {
    window = follower_->refresh();
    next_refresh = now() + WINDOW_REFRESH_INTERVAL_S;
  }
  const double grab_start = now();
  image::Image grabbed;
  try {
    grabbed = session.capture_image(window);
  } catch (const Error&) {
    window = follower_->refresh();
    next_refresh = now() + WINDOW_REFRESH_INTERVAL_S;
    grabbed = session.capture_image(window);  // a second failure ends the recording
  }
  const double grab_end = now();
  image::Image frame = image::resize(grabbed, FRAME_SIZE, FRAME_SIZE, image::Filter::Bilinear);
  grabbed.release();

  const bool ui_active = services_.cursor_visibility() == input::CursorVisibility::visible;
  const double frame_time = (grab_start + grab_end) / 2.0;
  const std::vector<input::RawInputEvent> events = input_->consume_raw_events(grab_end);
  const double dt = std::max(0.0, frame_time - previous_frame_time_);
  previous_frame_time_ = frame_time;

  std::int64_t dx = 0;
  std::int64_t dy = 0;
  for (const input::RawInputEvent& event : events) {
    if (event.kind != input::RawEventKind::mouse_move) continue;
    dx += event.dx.value_or(0);
    dy += event.dy.value_or(0);
  }

  SampleFields fields;
  fields.frame_id = kept_;
  fields.raw_frame_id = raw_;
  fields.ts = frame_time - capture_start_;
  fields.dt = dt;
  if (ui_active) {
    fields.cursor.position = services_.cursor_position();
    fields.cursor.in_window = map_cursor_to_window(fields.cursor.position, window.bounds);
    if (fields.cursor.in_window) draw_cursor_marker(frame, *fields.cursor.in_window);
  }
  fields.action = codec_.encode_action_token(events, std::pair(dx, dy), codec_.mouse_norm_abs_max_x(),
                                             codec_.mouse_norm_abs_max_y());
  fields.ui_active = ui_active;
  fields.capabilities = capabilities_;

  auto candidate = std::make_shared<QualityCandidate>();
  candidate->raw_frame_id = raw_;
  candidate->ts = frame_time - capture_start_;
  candidate->action = fields.action;
  candidate->ui_active = ui_active;
  candidate->visual_fingerprint = quality::compute_visual_fingerprint(frame);
  FramePayload payload{std::move(frame), build_sample_record(fields), std::nullopt};
  if (debug_journal_) {
    const input::NormalizedMouseDelta normalized = input::normalize_mouse_delta(
        static_cast<double>(dx), static_cast<double>(dy), codec_.mouse_norm_abs_max_x(), codec_.mouse_norm_abs_max_y());
    payload.debug_row = build_mouse_debug_row(kept_, raw_, dt, dx, dy, normalized.nx, normalized.ny);
  }
  candidate->payload = std::move(payload);

  quality::QualitySelectionResult selection = selector_->select(candidate);
  for (const QualityCandidatePtr& kept : selection.kept) unwritten_.emplace(kept->raw_frame_id, kept);
  for (const QualityCandidatePtr& released : selection.released) {
    if (!unwritten_.count(released->raw_frame_id)) released->payload.reset();
  }
  write_settled(false);

  ++raw_;
  if (telemetry_->enabled()) {
    telemetry_->sample();
    const MemoryTelemetryCounts counts{input_->monitor().raw_event_count(), writer_->pending_count(), kept_so_far(),
                                       raw_, backend_name_};
    if (auto line = telemetry_->poll(now(), counts)) status(*line);
  }
  if (options_.frame_callback) options_.frame_callback(kept_so_far(), frame_time - capture_start_);
}

void DatasetRecording::write_kept(QualityCandidate& candidate) {
  FramePayload* payload = std::any_cast<FramePayload>(&candidate.payload);
  if (!payload) throw RuntimeError("A kept frame lost its image before it was written.");
  const fs::path relative = frame_relative_path(kept_);
  const double since_previous = previous_kept_ts_ ? candidate.ts - *previous_kept_ts_ : 0.0;
  const Json record = complete_kept_record(std::move(payload->record), kept_, candidate.raw_frame_id, relative,
                                           candidate.quality_tags, since_previous);
  writer_->save(options_.save_path / relative, std::move(payload->frame), [this] { note_writer_backlog(); });
  journal_->append(record);
  if (payload->debug_row && debug_journal_) {
    Json row = std::move(*payload->debug_row);
    row["frame_id"] = kept_;
    row["raw_frame_id"] = candidate.raw_frame_id;
    debug_journal_->append(row);
  }
  candidate.payload.reset();
  previous_kept_ts_ = candidate.ts;
  ++kept_;
}

// Writes the kept frames that no later pre-roll can precede (all of them at the end).
void DatasetRecording::write_settled(bool everything) {
  const std::optional<std::int64_t> oldest = everything ? std::nullopt : selector_->oldest_retained_raw_id();
  while (!unwritten_.empty() && (!oldest || unwritten_.begin()->first < *oldest)) {
    const QualityCandidatePtr kept = std::move(unwritten_.begin()->second);
    unwritten_.erase(unwritten_.begin());
    write_kept(*kept);
  }
}

void DatasetRecording::note_writer_backlog() {
  const double at = now();
  if (last_backlog_report_ && at - *last_backlog_report_ < WRITER_BACKLOG_REPORT_INTERVAL_S) return;
  last_backlog_report_ = at;
  status("Frame writer queue is full (" + std::to_string(FRAME_WRITE_QUEUE_MAXSIZE) +
         " frames waiting): capture waits for the disk.");
}

void DatasetRecording::end_capture(bool failed) {
  std::exception_ptr first;
  const auto step = [&](auto&& action) {
    try {
      action();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  };
  // Frames held back for ordering were kept: they are written before the journal closes.
  step([&] { if (journal_ && selector_) write_settled(true); });
  unwritten_.clear();
  step([&] { if (journal_) journal_->close(); });
  step([&] { if (debug_journal_) debug_journal_->close(); });
  step([&] { input_->stop_monitoring(); });
  step([&] { if (writer_) writer_->close(); });
  step([&] {
    if (!selector_) return;
    for (const QualityCandidatePtr& held : selector_->drain_retained_candidates()) held->payload.reset();
  });
  if (first && !failed) std::rethrow_exception(first);
}

RecordDatasetResult DatasetRecording::finish() {
  const fs::path journal = options_.save_path / METADATA_PENDING_FILENAME;
  quality::EnrichmentCounts counts;
  counts.raw_samples = raw_;
  counts.dropped_samples = std::max<std::int64_t>(0, raw_ - kept_);
  counts.keep_reason_counts = selector_->keep_reason_counts();
  quality::DatasetQualityStats stats =
      write_metadata_from_journal(journal, options_.save_path / METADATA_FILENAME, codec_.keybinds(), config_, counts);
  remove_if_present(journal);
  quality::write_quality_index(options_.save_path, stats);
  status(saved_frames_message(kept_, raw_, options_.save_path, stats.noop_fraction));
  if (options_.mouse_debug_path) {
    const fs::path debug_journal = options_.save_path / MOUSE_DEBUG_PENDING_FILENAME;
    write_jsonl_as_pretty_array(debug_journal, *options_.mouse_debug_path);
    remove_if_present(debug_journal);
  }
  return RecordDatasetResult{options_.save_path, raw_, kept_, now() - capture_start_, std::move(stats), backend_name_};
}

}  // namespace

quality::DatasetQualityConfig resolve_quality_config(const QualityConfigArgument& argument) {
  if (const auto* config = std::get_if<quality::DatasetQualityConfig>(&argument)) return *config;
  if (const auto* mapping = std::get_if<Json>(&argument)) return quality::DatasetQualityConfig::from_mapping(*mapping);
  return {};
}

std::string saved_frames_message(std::int64_t kept, std::int64_t raw, const fs::path& dataset_dir,
                                 double noop_fraction) {
  return "Saved " + std::to_string(kept) + " / " + std::to_string(raw) + " policy frames to " +
         path_text(dataset_dir) + " (noop " + one_decimal(noop_fraction * 100.0) + "%)";
}

RecordDatasetResult record_dataset(const RecordDatasetOptions& options, const RecordingServices& services) {
  DatasetRecording recording(options, with_defaults(services));
  return recording.run();
}

}  // namespace ldv::recorder
