// Dataset recording benchmark (Linux/X11): what one recorded frame of a 1280x720 game window
// costs, and how fast recording can go.
//
//   ldv_record_bench [--seconds S]
//
// 1. Per-frame stages on a live window: the screen grab, the resize to 224x224, the visual
//    fingerprint, and the uncompressed PNG write (encode + file).
// 2. Highest sustained policy_fps: record_dataset (the real recording loop, writer thread and
//    input monitor included) at rising rates, every frame kept and written, for S seconds each
//    (default 4). A rate is sustained when no slot was skipped: no grab started a whole slot
//    interval or more after its slot.
// 3. CPU time per frame at 10 fps over 10 s: the recorder process (all its threads) and, shown
//    apart, the X server, which does the copy of a shared-memory grab.
//
// It starts its own Xvfb (1280x720) with a window manager and the test game sized to fill it.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/time.h"
#include "recorder/capture/screen_grabber.h"
#include "recorder/capture/window_capture_session.h"
#include "recorder/capture/x11_display.h"
#include "recorder/dataset_quality/visual_fingerprint.h"
#include "recorder/image/codec.h"
#include "recorder/image/resample.h"
#include "recorder/keybinds.h"
#include "recorder/recording/record_dataset.h"
#include "recorder/window_utils.h"
#include "tests/support/test_game_process.h"
#include "tests/support/x_display.h"

namespace {

namespace fs = std::filesystem;
using namespace ldv;
using namespace ldv::recorder;

struct Stats {
  double median_ms = 0;
  double p90_ms = 0;
  double max_ms = 0;
};

Stats summarise(std::vector<double> seconds) {
  Stats stats;
  if (seconds.empty()) return stats;
  std::sort(seconds.begin(), seconds.end());
  const auto at = [&](double q) { return seconds[static_cast<std::size_t>(q * (seconds.size() - 1) + 0.5)] * 1e3; };
  stats.median_ms = at(0.5);
  stats.p90_ms = at(0.9);
  stats.max_ms = seconds.back() * 1e3;
  return stats;
}

void print_stats(const char* what, const std::vector<double>& seconds) {
  const Stats stats = summarise(seconds);
  std::printf("  %-34s median %7.2f ms   p90 %7.2f ms   max %7.2f ms\n", what, stats.median_ms, stats.p90_ms,
              stats.max_ms);
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The Xvfb serving `display` (":N"), found by its command line; -1 when not found.
long find_x_server(const std::string& display) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.rfind("Xvfb ", 0) == 0 && (cmdline + " ").find(" " + display + " ") != std::string::npos) {
      return std::stol(name);
    }
  }
  return -1;
}

double other_process_cpu_seconds(long pid) {
  if (pid < 0) return 0.0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  std::vector<std::string> values;
  while (fields >> field) values.push_back(field);
  if (values.size() < 13) return 0.0;
  // Fields 14 and 15 of stat (utime, stime), counted after the command name.
  return (std::stod(values[11]) + std::stod(values[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Counts grab start times through the recording's own grabber.
class TimedGrabber : public ScreenGrabber {
 public:
  TimedGrabber(std::unique_ptr<ScreenGrabber> inner, std::vector<double>& starts)
      : inner_(std::move(inner)), starts_(starts) {}
  image::Image grab(const ScreenRegion& region) override {
    starts_.push_back(perf_counter());
    return inner_->grab(region);
  }

 private:
  std::unique_ptr<ScreenGrabber> inner_;
  std::vector<double>& starts_;
};

struct RunResult {
  std::int64_t raw = 0;
  std::int64_t kept = 0;
  double duration_s = 0;
  double cpu_s = 0;
  double server_cpu_s = 0;
  int skipped_slots = 0;
  double max_gap_s = 0;
};

KeybindList bench_keybinds() {
  KeyBinding key;
  key.name = "Right";
  key.type = KeyType::keyboard;
  key.code = input::KeyCode(0x64, "d", "linux");
  return {KeybindSection{"Move", {key}, true}};
}

RunResult record_for(const WindowInfo& window, const fs::path& dir, double fps, double seconds, long server) {
  std::vector<double> starts;
  RecordingServices services;
  services.capture.create_grabber = [&starts] { return std::make_unique<TimedGrabber>(create_screen_grabber(), starts); };
  services.print = [](const std::string&) {};

  StopEvent stop{false};
  RecordDatasetOptions options;
  options.window_name = window.title;
  options.window_id = window.id;
  options.save_path = dir;
  options.exit_key = std::nullopt;
  options.keybind_definitions = bench_keybinds();
  options.stop_event = &stop;
  options.start_delay = 0.0;
  options.memory_telemetry_interval_s = 0.0;
  // Every frame kept and written: the writer's worst case.
  options.quality_config = Json{{"policy_fps", fps}, {"idle_anchor_interval_s", 0.0}};
  options.frame_callback = [&](std::int64_t, double elapsed) {
    if (elapsed >= seconds) stop = true;
  };

  const double cpu_before = process_cpu_seconds();
  const double server_before = other_process_cpu_seconds(server);
  const RecordDatasetResult result = record_dataset(options, services);
  RunResult run;
  run.cpu_s = process_cpu_seconds() - cpu_before;
  run.server_cpu_s = other_process_cpu_seconds(server) - server_before;
  run.raw = result.raw_samples;
  run.kept = result.kept_samples;
  run.duration_s = result.duration_s;
  // The slot grid as the capture loop keeps it: a grab that starts a whole interval or more
  // after its slot means the loop skipped a slot and restarted the grid.
  const double interval = fps > 0 ? 1.0 / fps : 0.0;
  double slot = starts.empty() ? 0.0 : starts.front();
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (i > 0) run.max_gap_s = std::max(run.max_gap_s, starts[i] - starts[i - 1]);
    if (interval <= 0) continue;
    slot += interval;
    if (slot <= starts[i]) {
      ++run.skipped_slots;
      slot = starts[i] + interval;
    }
  }
  fs::remove_all(dir);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 4.0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = std::max(1.0, std::atof(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S]\n", argv[0]);
      return 2;
    }
  }

  test::XDisplay display;
  if (!display.ok()) {
    std::fprintf(stderr, "no X display: %s\n", display.error().c_str());
    return 1;
  }
  // The window list, the grabber and the input monitor all follow DISPLAY.
  setenv("DISPLAY", display.name().c_str(), 1);
  set_x11_display_name(display.name());
  const fs::path scratch = display.scratch_dir() / "record-bench";
  fs::create_directories(scratch);

  test::TestGameOptions game_options;
  game_options.title = "Record Bench Game";
  game_options.x = 0;
  game_options.y = 0;
  game_options.width = 1280;
  game_options.height = 720;
  test::TestGameProcess game(display, scratch / "game.log", game_options);
  if (!game.ready()) {
    std::fprintf(stderr, "the test game did not start\n");
    return 1;
  }
  const WindowInfo window = get_window_by_id(game.window_id());
  const long server = find_x_server(display.name());
  std::printf("Recording benchmark: window %dx%d at %d,%d, %ld cores\n", window.bounds.width, window.bounds.height,
              window.bounds.left, window.bounds.top, sysconf(_SC_NPROCESSORS_ONLN));

  // 1. Stages.
  {
    WindowCaptureSession session(window, CaptureBackend::Screen);
    std::vector<double> grab, resize, fingerprint, encode, write;
    const int samples = 150;
    for (int i = 0; i < samples; ++i) {
      double t0 = perf_counter();
      image::Image full = session.capture_image();
      double t1 = perf_counter();
      image::Image frame = image::resize(full, FRAME_SIZE, FRAME_SIZE, image::Filter::Bilinear);
      double t2 = perf_counter();
      const auto print = quality::compute_visual_fingerprint(frame);
      double t3 = perf_counter();
      const std::string png = image::encode_png(frame, PNG_SAVE_COMPRESSION_LEVEL);
      double t4 = perf_counter();
      write_frame_png(scratch / ("frame-" + std::to_string(i % 8) + ".png"), frame);
      double t5 = perf_counter();
      grab.push_back(t1 - t0);
      resize.push_back(t2 - t1);
      fingerprint.push_back(t3 - t2);
      encode.push_back(t4 - t3);
      write.push_back(t5 - t4);
      if (print.empty() || png.empty()) return 1;
    }
    std::printf("\nPer frame (%d frames, %dx%d grab):\n", samples, window.bounds.width, window.bounds.height);
    print_stats("grab (screen, shared memory)", grab);
    print_stats("resize to 224x224 (bilinear)", resize);
    print_stats("visual fingerprint", fingerprint);
    print_stats("PNG encode, level 0", encode);
    print_stats("PNG write (encode + file)", write);
  }

  // 2. Highest sustained rate.
  std::printf("\nSustained rate (record_dataset, every frame kept, %.0f s per rate):\n", seconds);
  double best = 0.0;
  for (const double fps : {10.0, 20.0, 30.0, 40.0, 50.0, 60.0, 75.0, 90.0, 120.0}) {
    const RunResult run = record_for(window, scratch / "rate", fps, seconds, server);
    const double achieved = run.raw > 1 ? static_cast<double>(run.raw - 1) / run.duration_s : 0.0;
    std::printf("  policy_fps %5.0f: %5lld grabs in %5.2f s = %6.1f fps, skipped slots %3d, longest gap %6.1f ms, "
                "CPU %4.0f%% of a core (+ X server %3.0f%%)\n",
                fps, static_cast<long long>(run.raw), run.duration_s, achieved, run.skipped_slots, run.max_gap_s * 1e3,
                100.0 * run.cpu_s / run.duration_s, 100.0 * run.server_cpu_s / run.duration_s);
    if (run.skipped_slots > 0) break;
    best = fps;
  }
  std::printf("  highest sustained policy_fps without skipped slots: %.0f\n", best);

  // 3. CPU at 10 fps.
  const RunResult run = record_for(window, scratch / "cpu", 10.0, 10.0, server);
  std::printf("\nCPU at 10 fps over %.1f s (%lld frames, all kept):\n", run.duration_s,
              static_cast<long long>(run.raw));
  std::printf("  recorder process: %.2f ms CPU per frame = %.1f%% of one core\n", 1e3 * run.cpu_s / run.raw,
              100.0 * run.cpu_s / run.duration_s);
  std::printf("  X server (grab copies): %.2f ms CPU per frame = %.1f%% of one core\n",
              1e3 * run.server_cpu_s / run.raw, 100.0 * run.server_cpu_s / run.duration_s);
  return 0;
}
