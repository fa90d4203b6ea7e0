#include "recorder/recording/record_tool.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/errors.h"
#include "common/fs.h"
#include "common/text.h"
#include "game_input/motion_scales.h"
#include "recorder/keybinds_io.h"
#include "recorder/recording/command_line.h"

namespace ldv::recorder {
namespace {

namespace fs = std::filesystem;

constexpr double PROGRESS_INTERVAL_S = 1.0;

std::string one_decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::optional<double> parse_real(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<long long> parse_integer(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// The parsed command line, checked.
struct ToolArguments {
  fs::path project_dir;
  std::optional<std::string> window_query;
  std::optional<std::string> window_id;
  bool list_windows = false;
  std::optional<std::string> name;
  std::optional<double> duration_s;
  std::optional<long long> frames;
  std::optional<double> fps;  // default: the quality configuration's (10)
  std::optional<std::string> toggle_key = std::string("x");
  double start_delay = 3.0;
  long long gamepad_index = 0;
  std::optional<fs::path> keybinds;
  std::string backend = "screen";
  std::optional<fs::path> quality_config;
  std::optional<fs::path> mouse_debug;
  double memory_interval_s = MEMORY_TELEMETRY_INTERVAL_S;
};

CommandLine build_command_line() {
  CommandLine command_line(
      RECORD_TOOL_NAME,
      "Record a gameplay dataset from a live window into a project, as the Recording tab does. Recording "
      "stops after --duration or --frames, when the toggle key is pressed, or on Ctrl-C / SIGTERM; the "
      "dataset is finalised (metadata.json, quality_index.json) in every case.");
  command_line.add_positional("project_dir",
                              "Project directory: keybinds.json is read from it and the dataset is written to its "
                              "datasets/ directory.");
  command_line.add_option("--window", "QUERY",
                          "Text that finds the game window (application name and title, case-insensitive; it "
                          "must match exactly one window).");
  command_line.add_option("--window-id", "ID", "Id of the game window (see --list-windows); wins over --window.");
  command_line.add_flag("--list-windows", "List the visible windows with their ids and exit.");
  command_line.add_option("--name", "NAME",
                          "Capture name (default: the window label followed by the local date and time).");
  command_line.add_option("--duration", "SECONDS", "Stop after this many seconds of capture.");
  command_line.add_option("--frames", "N", "Stop once this many frames have been kept.");
  command_line.add_option("--fps", "FPS", "Grab rate in frames per second (default: 10; 0 grabs as fast as possible).");
  command_line.add_option("--toggle-key", "KEY",
                          "Key whose press ends the recording (default: x; \"none\" for no key).");
  command_line.add_option("--start-delay", "SECONDS",
                          "Seconds to wait before recording starts (default: 3.0) - use this to switch to your "
                          "game window.");
  command_line.add_option("--gamepad-index", "N",
                          "Physical controller index (0 = first pad), polled when the keybinds include gamepad "
                          "buttons or a stick (default: 0).");
  command_line.add_option("--keybinds", "KEYBINDS", "Path to keybinds.json (default: <project>/keybinds.json).");
  command_line.add_option("--backend", "BACKEND", "Capture backend: screen, native or quartz (default: screen).");
  command_line.add_option("--quality-config", "PATH",
                          "JSON file with quality selection settings (fields of the dataset quality "
                          "configuration; --fps wins over its policy_fps).");
  command_line.add_option("--mouse-debug", "PATH", "Also write the per-frame mouse motion rows to this JSON file.");
  command_line.add_option("--memory-interval", "SECONDS",
                          "Seconds between [memory] status lines (default: 10; 0 switches them off).");
  return command_line;
}

// Fills `arguments`; on a bad value writes the error and gives 2.
std::optional<int> read_arguments(const CommandLine& command_line, std::ostream& err, ToolArguments& arguments) {
  arguments.project_dir = command_line.positional("project_dir");
  arguments.window_query = command_line.option("--window");
  arguments.window_id = command_line.option("--window-id");
  arguments.list_windows = command_line.flag("--list-windows");
  arguments.name = command_line.option("--name");
  const auto real = [&](const char* name, double minimum, std::optional<double>& target) -> bool {
    const auto text = command_line.option(name);
    if (!text) return true;
    const auto value = parse_real(*text);
    if (!value || *value < minimum) return false;
    target = value;
    return true;
  };
  std::optional<double> fps;
  std::optional<double> delay;
  std::optional<double> memory;
  if (!real("--duration", 0.0, arguments.duration_s)) return command_line.fail(err, "argument --duration: expected seconds >= 0");
  if (!real("--fps", 0.0, fps)) return command_line.fail(err, "argument --fps: expected a rate >= 0");
  if (!real("--start-delay", 0.0, delay)) return command_line.fail(err, "argument --start-delay: expected seconds >= 0");
  if (!real("--memory-interval", -1e300, memory)) return command_line.fail(err, "argument --memory-interval: expected seconds");
  arguments.fps = fps;
  if (delay) arguments.start_delay = *delay;
  if (memory) arguments.memory_interval_s = *memory;
  if (const auto text = command_line.option("--frames")) {
    const auto value = parse_integer(*text);
    if (!value || *value < 1) return command_line.fail(err, "argument --frames: expected a whole number >= 1");
    arguments.frames = value;
  }
  if (const auto text = command_line.option("--gamepad-index")) {
    const auto value = parse_integer(*text);
    if (!value || *value < 0 || *value > 15) return command_line.fail(err, "argument --gamepad-index: expected 0 to 15");
    arguments.gamepad_index = *value;
  }
  if (const auto key = command_line.option("--toggle-key")) {
    arguments.toggle_key = to_lower(trim(*key)) == "none" ? std::nullopt : std::optional<std::string>(*key);
  }
  if (const auto path = command_line.option("--keybinds")) arguments.keybinds = fs::path(*path);
  if (const auto backend = command_line.option("--backend")) arguments.backend = *backend;
  if (const auto path = command_line.option("--quality-config")) arguments.quality_config = fs::path(*path);
  if (const auto path = command_line.option("--mouse-debug")) arguments.mouse_debug = fs::path(*path);
  if (!arguments.list_windows && !arguments.window_query && !arguments.window_id) {
    return command_line.fail(err, "one of the arguments --window --window-id is required");
  }
  return std::nullopt;
}

// The keybinds as the recording screen hands them over: validated, ready and translated.
KeybindList ready_keybinds(const fs::path& path, const std::function<void(const std::string&)>& print) {
  std::error_code ignored;
  if (!fs::is_regular_file(path, ignored)) {
    throw FileNotFoundError("keybinds not found at " + path_text(path) + "; pass --keybinds path/to/keybinds.json");
  }
  KeybindList keybinds;
  try {
    keybinds = clone_keybinds(load_keybinds_json(path, true), false);
  } catch (const Error&) {
    std::throw_with_nested(ValueError(
        "Configure at least one keybind section with at least one action before recording a dataset."));
  }
  auto [translated, unresolved] = normalize_keybinds_to_current_platform(keybinds);
  if (!unresolved.empty()) {
    std::string names;
    for (const auto& [section, key] : unresolved) names += (names.empty() ? "" : ", ") + section + "/" + key;
    print("Warning: " + std::to_string(unresolved.size()) +
          " keybind(s) could not be mapped to this platform and will not match live input: " + names +
          ". Re-capture them in the Keybinds tab.");
  }
  return translated;
}

// The mouse scales of the project's training configuration ("model" map), 400.0 when missing.
std::pair<double, double> project_mouse_scales(const fs::path& project_dir) {
  const fs::path config_path = project_dir / "config.json";
  double x = input::DEFAULT_MOUSE_NORM_ABS_MAX_X;
  double y = input::DEFAULT_MOUSE_NORM_ABS_MAX_Y;
  std::error_code ignored;
  if (!fs::is_regular_file(config_path, ignored)) return {x, y};
  const Json config = read_json_file(config_path);
  if (config.is_object() && config.contains("model") && config["model"].is_object()) {
    const Json& model = config["model"];
    if (model.contains("mouse_norm_abs_max_x")) x = input::validate_mouse_scale(model["mouse_norm_abs_max_x"], "mouse_norm_abs_max_x");
    if (model.contains("mouse_norm_abs_max_y")) y = input::validate_mouse_scale(model["mouse_norm_abs_max_y"], "mouse_norm_abs_max_y");
  }
  return {x, y};
}

quality::DatasetQualityConfig tool_quality_config(const ToolArguments& arguments) {
  Json mapping = Json::object();
  if (arguments.quality_config) {
    mapping = read_json_file(*arguments.quality_config);
    if (!mapping.is_object()) {
      throw ValueError("The quality configuration " + path_text(*arguments.quality_config) + " must hold a JSON object.");
    }
  }
  quality::DatasetQualityConfig config = quality::DatasetQualityConfig::from_mapping(mapping);
  if (arguments.fps) config.policy_fps = *arguments.fps;
  return config;
}

void append_causes(std::string& text, const std::exception& error) {
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    text += "\n  caused by: ";
    text += cause.what();
    append_causes(text, cause);
  } catch (...) {
    text += "\n  caused by: an unknown error";
  }
}

}  // namespace

std::string error_chain_text(const std::exception& error) {
  std::string text = error.what();
  append_causes(text, error);
  return text;
}

fs::path unique_capture_dir(const fs::path& project_dir, const std::string& capture_name) {
  const fs::path datasets = project_dir / "datasets";
  const std::string stem = slugify(capture_name, "capture");
  fs::path candidate = datasets / stem;
  std::error_code ignored;
  for (int suffix = 2; fs::exists(candidate, ignored); ++suffix) {
    candidate = datasets / (stem + "_" + std::to_string(suffix));
  }
  return candidate;
}

std::string default_capture_name(const std::string& window_label) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return slugify(window_label, "capture") + "_" + stamp;
}

int record_tool_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, StopEvent& stop,
                     const RecordingServices& services_in) {
  CommandLine command_line = build_command_line();
  switch (command_line.parse(args, out, err)) {
    case CommandLine::Outcome::help: return 0;
    case CommandLine::Outcome::error: return 2;
    case CommandLine::Outcome::parsed: break;
  }
  ToolArguments arguments;
  if (const auto status = read_arguments(command_line, err, arguments)) return *status;

  RecordingServices services = services_in;
  auto print_mutex = std::make_shared<std::mutex>();
  services.print = [&out, print_mutex](const std::string& line) {
    std::lock_guard lock(*print_mutex);
    out << line << std::endl;
  };
  const auto print = services.print;

  std::optional<fs::path> dataset_dir;
  try {
    const WindowCapture windows(CaptureBackend::Auto, false, std::nullopt, services.capture);
    if (arguments.list_windows) {
      out << windows.format_windows(windows.list_windows()) << std::endl;
      return 0;
    }
    const fs::path project_dir = resolve_path(arguments.project_dir);
    std::error_code ignored;
    if (!fs::is_directory(project_dir, ignored)) throw FileNotFoundError("project directory not found: " + path_text(project_dir));
    const KeybindList keybinds =
        ready_keybinds(arguments.keybinds.value_or(project_dir / KEYBINDS_FILENAME), print);
    const auto [scale_x, scale_y] = project_mouse_scales(project_dir);
    const quality::DatasetQualityConfig config = tool_quality_config(arguments);

    const WindowInfo window = arguments.window_id ? windows.get_window_by_id(*arguments.window_id)
                                                  : windows.get_window(arguments.window_query, std::nullopt);
    const std::string name = arguments.name && !trim(*arguments.name).empty() ? trim(*arguments.name)
                                                                             : default_capture_name(window.label());
    dataset_dir = unique_capture_dir(project_dir, name);
    print("[record] dataset directory: " + path_text(*dataset_dir));

    RecordDatasetOptions options;
    options.window_name = arguments.window_query.value_or(window.label());
    options.window_id = arguments.window_id;
    options.save_path = *dataset_dir;
    options.exit_key = arguments.toggle_key ? std::optional<input::KeyboardKey>(*arguments.toggle_key) : std::nullopt;
    options.keybind_definitions = keybinds;
    options.stop_event = &stop;
    options.start_delay = arguments.start_delay;
    options.mouse_debug_path = arguments.mouse_debug;
    options.mouse_norm_abs_max_x = scale_x;
    options.mouse_norm_abs_max_y = scale_y;
    if (keybinds_require_physical_gamepad(keybinds)) options.gamepad_joystick_index = static_cast<int>(arguments.gamepad_index);
    options.quality_config = config;
    options.capture_backend = arguments.backend;
    options.memory_telemetry_interval_s = arguments.memory_interval_s;

    // The tool's own reasons to stop; a signal only sets `stop`.
    std::atomic<bool> announced{false};
    const auto announce_stop = [&](const char* reason) {
      if (!announced.exchange(true)) print(std::string("[record] stopping (") + reason + "); finishing the dataset...");
    };
    double next_progress = PROGRESS_INTERVAL_S;
    options.frame_callback = [&](std::int64_t kept, double seconds) {
      const char* reason = nullptr;
      if (arguments.duration_s && seconds >= *arguments.duration_s) reason = "duration reached";
      if (arguments.frames && kept >= *arguments.frames) reason = "frame count reached";
      if (reason) {
        stop.store(true);
        announce_stop(reason);
      }
      if (seconds >= next_progress) {
        print("[record] " + std::to_string(kept) + " frames, " + one_decimal(seconds) + "s elapsed");
        next_progress = (std::floor(seconds / PROGRESS_INTERVAL_S) + 1.0) * PROGRESS_INTERVAL_S;
      }
    };

    // The recording runs on a worker thread, as in the application; this thread announces a
    // stop as soon as it is requested (a signal arrives between frames).
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::optional<RecordDatasetResult> result;
    std::exception_ptr failure;
    std::thread worker([&] {
      try {
        result = record_dataset(options, services);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard lock(mutex);
      done = true;
      finished.notify_all();
    });
    {
      std::unique_lock lock(mutex);
      while (!finished.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; })) {
        if (stop.load()) announce_stop("stop requested");
      }
    }
    worker.join();
    if (failure) std::rethrow_exception(failure);
    print("[record] done: " + std::to_string(result->kept_samples) + " frames kept of " +
          std::to_string(result->raw_samples) + " grabs in " + one_decimal(result->duration_s) + "s: " +
          path_text(result->dataset_dir));
    return 0;
  } catch (const std::exception& error) {
    err << "error: " << error_chain_text(error) << std::endl;
    std::error_code ignored;
    if (dataset_dir && fs::exists(*dataset_dir / METADATA_PENDING_FILENAME, ignored) &&
        !fs::exists(*dataset_dir / METADATA_FILENAME, ignored)) {
      err << "The frames recorded so far are kept; build their metadata with: finalize_metadata "
          << path_text(*dataset_dir) << std::endl;
    }
    return 1;
  }
}

}  // namespace ldv::recorder
