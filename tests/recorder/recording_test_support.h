#pragma once
// A recording without a desktop: a fixed window list, a grabber that paints scripted frames and
// advances a fake clock, an input monitor fed by the test, and scripted cursor answers. Every
// time in a recording then follows from the script, so timing can be checked exactly.
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/json.h"
#include "game_input/input_library.h"
#include "game_input/input_state_monitor.h"
#include "recorder/image/codec.h"
#include "recorder/keybinds_io.h"
#include "recorder/recording/journal.h"
#include "recorder/recording/record_dataset.h"
#include "recorder/recording/sample_record.h"
#include "tests/recorder/keybinds_test_support.h"

namespace ldv::recorder::testing {

namespace fs = std::filesystem;

class QuietMonitor : public input::InputMonitor {
 public:
  void start() override {}
  void stop() override {}
};

// A monitor that listens to nothing: the test appends its events.
inline std::shared_ptr<input::InputStateMonitor> make_quiet_monitor() {
  input::InputStateMonitor::Sources sources;
  sources.native = [](input::KeyEventCallback, input::KeyEventCallback, input::MouseButtonCallback,
                      input::MouseDeltaCallback) { return std::make_unique<QuietMonitor>(); };
  sources.gamepad = [](input::InputStateMonitor::EventSink, int) { return std::make_unique<QuietMonitor>(); };
  return std::make_shared<input::InputStateMonitor>(std::move(sources));
}

inline WindowInfo game_window(std::string id = "0x00a00001", std::string title = "Test Game") {
  WindowInfo window;
  window.id = std::move(id);
  window.title = std::move(title);
  window.app_name = "Window";
  window.bounds = {100, 50, 640, 360};
  window.backend = "wmctrl";
  return window;
}

inline image::Color frame_colour(int index) {
  return {static_cast<std::uint8_t>(20 + 10 * (index % 20)), 90, static_cast<std::uint8_t>(200 - 5 * (index % 30))};
}

// Keybinds with the X11 key numbers: Move [w, a] (held), Jump [space] (tap), Look (mouse).
inline KeybindList game_keybinds() {
  return {
      section("Move", {keyboard_key("Forward", XK_W, "w", "linux"), keyboard_key("Left", XK_A, "a", "linux")}),
      section("Jump", {tap_key(keyboard_key("Jump", XK_SPACE, "Key.space", "linux"))}),
      section("Look", {mouse_delta_key("Look")}),
  };
}

class FakeRecordingWorld {
 public:
  class Grabber : public ScreenGrabber {
   public:
    explicit Grabber(FakeRecordingWorld& world) : world_(world) {}
    image::Image grab(const ScreenRegion& region) override { return world_.grab(region); }

   private:
    FakeRecordingWorld& world_;
  };

  // ---- the script ----
  double clock = 1000.0;
  std::vector<WindowInfo> windows{game_window()};
  std::vector<double> grab_durations;  // per grab; later grabs take default_grab_duration
  double default_grab_duration = 0.01;
  std::function<void(int index)> during_grab;  // runs inside grab `index` (events, window changes)
  std::optional<int> stop_after_grabs;         // sets the stop event after that many grabs
  std::function<void()> during_sleep;          // runs after every sleep of the recording
  input::CursorVisibility visibility = input::CursorVisibility::hidden;
  std::optional<ScreenPoint> cursor;
  FrameFileWriter write_frame;
  std::shared_ptr<input::InputStateMonitor> monitor = make_quiet_monitor();
  StopEvent stop{false};

  // ---- what happened ----
  std::vector<double> grab_starts;  // seconds on the fake clock
  std::vector<ScreenRegion> grab_regions;
  std::vector<std::string> statuses;
  std::vector<std::string> printed;
  std::vector<std::pair<std::int64_t, double>> frame_calls;

  RecordingServices services() {
    RecordingServices services;
    services.capture.list_windows = [this](bool include_hidden) {
      std::vector<WindowInfo> listed;
      for (const WindowInfo& window : windows) {
        if (include_hidden || window.is_visible) listed.push_back(window);
      }
      return listed;
    };
    services.capture.create_grabber = [this] { return std::make_unique<Grabber>(*this); };
    services.make_input_library = [this] {
      input::InputLibrary::Options options;
      options.monitor = monitor;
      return std::make_shared<input::InputLibrary>(std::move(options));
    };
    services.clock = [this] { return clock; };
    services.sleep = [this](double seconds) {
      clock += seconds;
      if (during_sleep) during_sleep();
    };
    services.cursor_visibility = [this] { return visibility; };
    services.cursor_position = [this] { return cursor; };
    services.write_frame = write_frame;
    services.print = [this](const std::string& line) { printed.push_back(line); };
    return services;
  }

  RecordDatasetOptions options(const fs::path& save_path) {
    RecordDatasetOptions options;
    options.window_name = "Test Game";
    options.save_path = save_path;
    options.exit_key = std::nullopt;
    options.keybind_definitions = game_keybinds();
    options.stop_event = &stop;
    options.start_delay = 0.0;
    options.memory_telemetry_interval_s = 0.0;
    options.status_callback = [this](const std::string& text) { statuses.push_back(text); };
    options.frame_callback = [this](std::int64_t kept, double seconds) { frame_calls.emplace_back(kept, seconds); };
    return options;
  }

  RecordDatasetResult record(RecordDatasetOptions options) { return record_dataset(options, services()); }

  // ---- events, stamped at the current fake time ----
  void key(std::int64_t vk, bool down) {
    if (down) {
      monitor->on_key_press(input::KeyCode(vk), clock);
    } else {
      monitor->on_key_release(input::KeyCode(vk), clock);
    }
  }
  void mouse_move(int dx, int dy) { monitor->on_mouse_delta(dx, dy, clock); }

  bool saw_status(const std::string& text) const {
    return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
  }

 private:
  image::Image grab(const ScreenRegion& region) {
    const int index = static_cast<int>(grab_starts.size());
    grab_starts.push_back(clock);
    grab_regions.push_back(region);
    if (during_grab) during_grab(index);
    clock += index < static_cast<int>(grab_durations.size()) ? grab_durations[index] : default_grab_duration;
    if (stop_after_grabs && index + 1 >= *stop_after_grabs) stop = true;
    image::Image frame(region.width, region.height, image::PixelMode::Rgb);
    const image::Color colour = frame_colour(index);
    for (int y = 0; y < frame.height(); ++y) {
      for (int x = 0; x < frame.width(); ++x) {
        std::uint8_t* pixel = frame.pixel(x, y);
        pixel[0] = colour.r;
        pixel[1] = colour.g;
        pixel[2] = colour.b;
      }
    }
    return frame;
  }
};

// ---- reading a dataset back ----

inline std::vector<Json> read_journal(const fs::path& path) {
  std::vector<Json> records;
  JournalReader reader(path);
  while (auto line = reader.next()) records.push_back(std::move(line->value));
  return records;
}

inline Json read_metadata(const fs::path& dataset_dir) { return read_json_file(dataset_dir / "metadata.json"); }

// Kept samples of a journal as a recording writes them, frames included: frame k has ts 0.1 k.
inline void write_fake_recording(const fs::path& dataset_dir, int samples, const KeybindList& keybinds) {
  fs::create_directories(dataset_dir / FRAMES_DIRNAME);
  JournalWriter journal(dataset_dir / "metadata_pending.jsonl");
  for (int k = 0; k < samples; ++k) {
    SampleFields fields;
    fields.frame_id = k;
    fields.raw_frame_id = 2 * k;
    fields.ts = 0.1 * k;
    fields.dt = k == 0 ? 0.005 : 0.1;
    Json action = Json::object();
    for (const KeybindSection& section : keybinds) {
      if (section.keys.front().type == KeyType::mouse_delta) {
        action[section.section_name] = Json{{"dx_raw", 0}, {"dy_raw", 0}, {"nx", 0.0}, {"ny", 0.0}};
      } else {
        action[section.section_name] = Json(std::vector<int>(section.keys.size(), k % 3 == 0 ? 1 : 0));
      }
    }
    fields.action = action;
    fields.capabilities = capabilities_snapshot(keybinds);
    const Json record = complete_kept_record(build_sample_record(fields), k, 2 * k, frame_relative_path(k),
                                             {"active"}, k == 0 ? 0.0 : 0.1);
    image::Image frame(FRAME_SIZE, FRAME_SIZE, image::PixelMode::Rgb);
    image::save_png(dataset_dir / frame_relative_path(k), frame, 0);
    journal.append(record);
  }
  journal.close();
}

}  // namespace ldv::recorder::testing
