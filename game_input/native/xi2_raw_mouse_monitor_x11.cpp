#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <unordered_map>

#include "common/errors.h"
#include "common/time.h"
#include "game_input/input_log.h"
#include "game_input/native/xi2_raw_mouse_monitor.h"

#include "game_input/hook/x11_connection_x11.h"
#include <X11/extensions/XInput2.h>

namespace ldv::input {
namespace {

using x11::Connection;

// The XInput extension's major opcode, or nothing when the server lacks XInput 2.
std::optional<int> xi2_opcode(Display* display) {
  int opcode = 0;
  int event_base = 0;
  int error_base = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base)) return std::nullopt;
  int major = 2;
  int minor = 2;  // 2.1+ delivers raw events to the root window even during grabs
  if (XIQueryVersion(display, &major, &minor) != Success || major < 2) return std::nullopt;
  return opcode;
}

class Xi2RawMouseMonitor final : public InputMonitor {
 public:
  Xi2RawMouseMonitor(MouseDeltaCallback on_delta, std::string display_name)
      : on_delta_(std::move(on_delta)), display_name_(std::move(display_name)) {}

  ~Xi2RawMouseMonitor() override { stop(); }

  void start() override {
    if (thread_.joinable()) return;
    conn_ = Connection::open(display_name_);
    if (!conn_) {
      throw RuntimeError("Could not open the X display " + x11::display_label(display_name_) +
                         " to read raw mouse motion.");
    }
    Display* display = conn_->get();
    const auto opcode = xi2_opcode(display);
    if (!opcode) {
      conn_.reset();
      throw RuntimeError("The X display " + x11::display_label(display_name_) +
                         " does not offer XInput 2, which raw mouse motion needs.");
    }
    opcode_ = *opcode;
    if (!select_events(display)) {
      conn_.reset();
      throw RuntimeError("The X server refused raw mouse motion events.");
    }
    load_device_modes(display);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
      conn_.reset();
      throw RuntimeError("Could not create the raw mouse monitor's wake-up event.");
    }
    stop_requested_ = false;
    remainder_[0] = remainder_[1] = 0.0;
    thread_ = std::thread([this] { run(); });
  }

  void stop() override {
    if (thread_.joinable()) {
      stop_requested_ = true;
      const std::uint64_t one = 1;
      [[maybe_unused]] auto written = write(wake_fd_, &one, sizeof one);
      thread_.join();
    }
    if (wake_fd_ >= 0) {
      close(wake_fd_);
      wake_fd_ = -1;
    }
    conn_.reset();
  }

 private:
  struct DeviceAxes {
    bool absolute[2] = {false, false};
    bool has_last[2] = {false, false};
    double last[2] = {0.0, 0.0};
  };

  bool select_events(Display* display) {
    unsigned char raw_mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(raw_mask, XI_RawMotion);
    unsigned char device_mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(device_mask, XI_HierarchyChanged);
    XISetMask(device_mask, XI_DeviceChanged);
    // Raw events of the master pointer only: the same motion also arrives per slave device.
    XIEventMask masks[2] = {
        {XIAllMasterDevices, static_cast<int>(sizeof raw_mask), raw_mask},
        {XIAllDevices, static_cast<int>(sizeof device_mask), device_mask},
    };
    x11::ErrorTrap trap;
    XISelectEvents(display, DefaultRootWindow(display), masks, 2);
    return !trap.failed(display);
  }

  void load_device_modes(Display* display) {
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(display, XIAllDevices, &count);
    if (!info) return;
    for (int i = 0; i < count; ++i) {
      DeviceAxes& axes = devices_[info[i].deviceid];
      for (int c = 0; c < info[i].num_classes; ++c) {
        if (info[i].classes[c]->type != XIValuatorClass) continue;
        const auto* valuator = reinterpret_cast<const XIValuatorClassInfo*>(info[i].classes[c]);
        if (valuator->number < 0 || valuator->number > 1) continue;
        axes.absolute[valuator->number] = valuator->mode == XIModeAbsolute;
      }
    }
    XIFreeDeviceInfo(info);
  }

  void run() {
    pthread_setname_np(pthread_self(), "x11-raw-mouse");
    Display* display = conn_->get();
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (!stop_requested_) {
      while (!stop_requested_ && !conn_->dead() && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        handle(display, event);
      }
      if (stop_requested_ || conn_->dead()) break;
      poll(fds, 2, -1);
    }
  }

  void handle(Display* display, XEvent& event) {
    XGenericEventCookie& cookie = event.xcookie;
    if (cookie.type != GenericEvent || cookie.extension != opcode_) return;
    if (!XGetEventData(display, &cookie)) return;
    if (cookie.evtype == XI_RawMotion) {
      on_raw_motion(*static_cast<const XIRawEvent*>(cookie.data));
    } else if (cookie.evtype == XI_HierarchyChanged || cookie.evtype == XI_DeviceChanged) {
      load_device_modes(display);
    }
    XFreeEventData(display, &cookie);
  }

  void on_raw_motion(const XIRawEvent& raw) {
    double values[2] = {0.0, 0.0};
    bool present[2] = {false, false};
    const double* next = raw.raw_values;
    for (int bit = 0; bit < raw.valuators.mask_len * 8; ++bit) {
      if (!XIMaskIsSet(raw.valuators.mask, bit)) continue;
      if (bit < 2) {
        values[bit] = *next;
        present[bit] = true;
      }
      ++next;
    }
    DeviceAxes& axes = devices_[raw.sourceid];
    int whole[2] = {0, 0};
    for (int axis = 0; axis < 2; ++axis) {
      if (!present[axis]) continue;
      double delta = values[axis];
      if (axes.absolute[axis]) {
        delta = axes.has_last[axis] ? values[axis] - axes.last[axis] : 0.0;
        axes.last[axis] = values[axis];
        axes.has_last[axis] = true;
      }
      // Fractional counts (high-resolution devices) carry over to the next event.
      remainder_[axis] += delta;
      whole[axis] = static_cast<int>(std::trunc(remainder_[axis]));
      remainder_[axis] -= whole[axis];
    }
    if (whole[0] == 0 && whole[1] == 0) return;
    try {
      on_delta_(whole[0], whole[1], perf_counter());
    } catch (const std::exception& error) {
      log_warning("game_input.native", std::string("Raw mouse callback failed: ") + error.what());
    }
  }

  const MouseDeltaCallback on_delta_;
  const std::string display_name_;
  std::unique_ptr<Connection> conn_;  // used by the monitor thread only while it runs
  int opcode_ = 0;
  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_requested_{false};
  std::unordered_map<int, DeviceAxes> devices_;
  double remainder_[2] = {0.0, 0.0};
};

}  // namespace

bool xi2_raw_motion_supported(const std::string& display_name) {
  auto conn = Connection::open(display_name);
  return conn && xi2_opcode(conn->get()).has_value();
}

std::unique_ptr<InputMonitor> make_xi2_raw_mouse_monitor(MouseDeltaCallback on_delta, std::string display_name) {
  return std::make_unique<Xi2RawMouseMonitor>(std::move(on_delta), std::move(display_name));
}

}  // namespace ldv::input
