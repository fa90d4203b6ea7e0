// Input state monitor benchmark (Linux/X11).
//
//   ldv_input_monitor_bench [--display :N] [--samples N]
//
// 1. Cost per event of the monitor's own work: the callbacks that append to the buffer under
//    the monitor's lock, and the per-frame drain (consume up to a time).
// 2. Latency from an XTest injection to the event in the monitor's buffer, per input path:
//    keys through the RECORD listener, relative motion through XInput 2 raw motion, and
//    relative motion through the RECORD pointer-position fallback. Measured as the event's
//    time stamp (read in the listener's callback, which appends it) minus the time just before
//    the injection call.
//
// Without --display it starts a private Xvfb.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/time.h"
#include "game_input/hook/x11_hook_layer.h"
#include "game_input/input_state_monitor.h"
#include "tests/game_input/xvfb_server.h"

namespace {

using namespace ldv::input;

struct Stats {
  double median_us = 0;
  double p99_us = 0;
  double max_us = 0;
};

Stats summarise(std::vector<double> seconds) {
  Stats stats;
  if (seconds.empty()) return stats;
  std::sort(seconds.begin(), seconds.end());
  auto at = [&](double q) {
    const std::size_t index = std::min(seconds.size() - 1, static_cast<std::size_t>(q * (seconds.size() - 1) + 0.5));
    return seconds[index] * 1e6;
  };
  stats.median_us = at(0.5);
  stats.p99_us = at(0.99);
  stats.max_us = seconds.back() * 1e6;
  return stats;
}

void print_stats(const char* what, const Stats& stats, std::size_t samples) {
  std::printf("  %-44s median %8.1f us   p99 %8.1f us   max %8.1f us   (n=%zu)\n", what, stats.median_us,
              stats.p99_us, stats.max_us, samples);
}

// Spins until the buffer holds more than `count` events or a second passes; the newest event's
// time stamp, if one arrived.
std::optional<double> wait_for_event_after(InputStateMonitor& monitor, std::size_t count) {
  const double deadline = ldv::perf_counter() + 1.0;
  while (ldv::perf_counter() < deadline) {
    if (monitor.raw_event_count() > count) {
      const auto events = monitor.get_raw_events();
      return events.back().ts;
    }
  }
  return std::nullopt;
}

// Latency of one input path: `inject(i)` sends one event; the monitor must record it.
std::vector<double> measure_latency(InputStateMonitor& monitor, int samples, const std::function<void(int)>& inject,
                                    int* lost) {
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    monitor.reset_raw_events();
    const double before = ldv::perf_counter();
    inject(i);
    const auto ts = wait_for_event_after(monitor, 0);
    if (!ts) {
      ++*lost;
      continue;
    }
    latencies.push_back(*ts - before);
  }
  return latencies;
}

void bench_costs(InputStateMonitor& monitor) {
  std::printf("Monitor cost per event (callback: lock, update, append; drain: consume per frame)\n");
  constexpr int EVENTS = 1000000;
  constexpr int PER_FRAME = 100;  // a busy mouse at 100 Hz frames gives far fewer
  monitor.reset_raw_events();

  double start = ldv::perf_counter();
  for (int i = 0; i < EVENTS; ++i) {
    monitor.on_mouse_delta(1, -1, static_cast<double>(i));
    if (i % PER_FRAME == PER_FRAME - 1) monitor.consume_raw_events(static_cast<double>(i));
  }
  const double raw_total = ldv::perf_counter() - start;

  start = ldv::perf_counter();
  for (int i = 0; i < EVENTS; ++i) monitor.on_mouse_delta(1, -1, static_cast<double>(i));
  const double append_only = ldv::perf_counter() - start;
  monitor.reset_raw_events();

  const HookKey key{0x77, "w", ""};
  constexpr int KEY_EVENTS = 200000;
  start = ldv::perf_counter();
  for (int i = 0; i < KEY_EVENTS; ++i) {
    if (i % 2 == 0) {
      monitor.on_key_press(key, static_cast<double>(i));
    } else {
      monitor.on_key_release(key, static_cast<double>(i));
    }
    if (i % PER_FRAME == PER_FRAME - 1) monitor.consume_raw_events(static_cast<double>(i));
  }
  const double key_total = ldv::perf_counter() - start;
  monitor.reset_raw_events();

  std::printf("  raw mouse_move append only                   %8.1f ns/event\n", append_only / EVENTS * 1e9);
  std::printf("  raw mouse_move append + drain every %3d      %8.1f ns/event\n", PER_FRAME,
              raw_total / EVENTS * 1e9);
  std::printf("  key_down/key_up (resolve, name) + drain      %8.1f ns/event\n", key_total / KEY_EVENTS * 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  std::string display;
  int samples = 500;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--display") && i + 1 < argc) {
      display = argv[++i];
    } else if (!std::strcmp(argv[i], "--samples") && i + 1 < argc) {
      samples = std::max(10, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--display :N] [--samples N]\n", argv[0]);
      return 2;
    }
  }
  std::unique_ptr<ldv::testing::XvfbServer> server;
  if (display.empty()) {
    server = std::make_unique<ldv::testing::XvfbServer>();
    display = server->display();
  }
  setenv("DISPLAY", display.c_str(), 1);
  std::string reason;
  auto layer = create_x11_hook_layer(display, reason);
  if (!layer) {
    std::fprintf(stderr, "no hook layer: %s\n", reason.c_str());
    return 1;
  }
  ScopedHookLayer installed(layer);
  ScopedPlatformTag linux_tag("linux");
  std::printf("Display %s, %d samples per path\n\n", display.c_str(), samples);

  {
    InputStateMonitor monitor;
    monitor.start();
    bench_costs(monitor);
    monitor.stop();
  }

  std::printf("\nLatency from XTest injection (call + round trip) to the event in the buffer\n");
  int lost = 0;
  layer->set_pointer_position(640, 360);
  {
    InputStateMonitor monitor;  // XInput 2 raw motion + RECORD keys and buttons
    monitor.start();
    const HookKey key = HookKey::from_vk(0x77);
    auto keys = measure_latency(monitor, samples, [&](int i) {
      if (i % 2 == 0) {
        layer->press_key(key);
      } else {
        layer->release_key(key);
      }
    }, &lost);
    print_stats("key (RECORD listener)", summarise(keys), keys.size());
    auto raw = measure_latency(monitor, samples, [&](int i) { layer->move_pointer_by(i % 2 ? -1 : 1, 0); }, &lost);
    print_stats("relative motion (XInput 2 raw motion)", summarise(raw), raw.size());
    std::vector<double> call_cost;
    for (int i = 0; i < samples; ++i) {
      const double before = ldv::perf_counter();
      layer->move_pointer_by(i % 2 ? -1 : 1, 0);
      call_cost.push_back(ldv::perf_counter() - before);
    }
    print_stats("(the injection call alone)", summarise(call_cost), call_cost.size());
    monitor.stop();
  }
  {
    InputStateMonitor::Sources positions;  // no raw monitor: RECORD pointer positions
    InputStateMonitor monitor(positions);
    monitor.start();
    layer->move_pointer_by(1, 0);  // the first position only anchors the differences
    const double deadline = ldv::perf_counter() + 1.0;
    while (!monitor.mouse_position() && ldv::perf_counter() < deadline) {
    }
    auto moves = measure_latency(monitor, samples, [&](int i) { layer->move_pointer_by(i % 2 ? -1 : 1, 0); }, &lost);
    print_stats("relative motion (RECORD pointer positions)", summarise(moves), moves.size());
    monitor.stop();
  }
  if (lost) std::printf("  events not seen within 1 s: %d\n", lost);
  return 0;
}
