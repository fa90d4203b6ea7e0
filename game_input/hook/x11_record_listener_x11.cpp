#include "game_input/hook/x11_record_listener.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "game_input/hook/x11_keys.h"
#include "game_input/input_log.h"

#include "game_input/hook/x11_connection_x11.h"
#include <X11/Xproto.h>
#include <X11/extensions/record.h>

namespace ldv::input::x11 {
namespace {

constexpr auto START_TIMEOUT = std::chrono::seconds(5);
constexpr auto DISABLE_RETRY = std::chrono::milliseconds(100);

std::atomic<unsigned> g_mapping_generation{0};

class RecordListener final : public HookListener {
 public:
  RecordListener(std::string display_name, KeyboardHandlers keys, MouseHandlers mouse, bool suppress)
      : display_name_(std::move(display_name)),
        want_keys_(keys.on_press || keys.on_release),
        want_mouse_(mouse.on_click || mouse.on_move),
        keys_(std::move(keys)),
        mouse_(std::move(mouse)),
        suppress_(suppress) {}

  ~RecordListener() override {
    stop();
    if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id()) {
      thread_.detach();  // destroyed by its own handler: the recording ends on its own
      return;
    }
    join();
  }

  void start() override {
    if (thread_.joinable()) {
      std::unique_lock lock(state_mutex_);
      if (!finished_) return;
      lock.unlock();
      join();
    }
    stop_requested_ = false;
    {
      std::lock_guard lock(state_mutex_);
      ready_ = finished_ = false;
      error_.clear();
    }
    open_recording();
    thread_ = std::thread([this] { run(); });

    std::unique_lock lock(state_mutex_);
    state_cv_.wait_for(lock, START_TIMEOUT, [&] { return ready_ || finished_; });
    if (ready_) return;
    std::string message = error_.empty() ? "Timed out while starting the X11 input listener." : error_;
    lock.unlock();
    stop();
    join();
    throw RuntimeError(message);
  }

  void stop() override {
    stop_requested_ = true;
    std::lock_guard lock(ctrl_mutex_);
    if (!ctrl_ || !context_) return;
    XRecordDisableContext(ctrl_->get(), context_);
    if (grabbed_) {
      XUngrabKeyboard(ctrl_->get(), CurrentTime);
      grabbed_ = false;
    }
    XFlush(ctrl_->get());
  }

  void join() override {
    if (!thread_.joinable()) {
      close_recording();
      return;
    }
    if (std::this_thread::get_id() == thread_.get_id()) return;
    std::unique_lock lock(state_mutex_);
    while (!finished_) {
      if (!state_cv_.wait_for(lock, DISABLE_RETRY, [&] { return finished_; }) && stop_requested_) {
        // A disable that reached the server before the enable has no effect: repeat it.
        lock.unlock();
        stop();
        lock.lock();
      }
    }
    lock.unlock();
    thread_.join();
    close_recording();
  }

  bool is_running() const override {
    std::lock_guard lock(state_mutex_);
    return thread_.joinable() && ready_ && !finished_;
  }

 private:
  void open_recording() {
    ctrl_ = Connection::open(display_name_);
    data_ = Connection::open(display_name_);
    if (!ctrl_ || !data_) {
      close_recording();
      throw RuntimeError("Could not open the X display " + display_label(display_name_) +
                         " to listen for input.");
    }
    int major = 0;
    int minor = 0;
    if (!XRecordQueryVersion(ctrl_->get(), &major, &minor)) {
      close_recording();
      throw RuntimeError("The X server has no RECORD extension, which global input listening needs.");
    }
    XRecordRange* range = XRecordAllocRange();
    if (!range) {
      close_recording();
      throw RuntimeError("Out of memory while preparing the X11 input listener.");
    }
    // One context for keys and buttons keeps them in the server's order.
    range->device_events.first = want_keys_ ? KeyPress : ButtonPress;
    range->device_events.last = !want_mouse_ ? KeyRelease : mouse_.on_move ? MotionNotify : ButtonRelease;
    XRecordClientSpec clients = XRecordAllClients;
    ErrorTrap trap;
    context_ = XRecordCreateContext(ctrl_->get(), 0, &clients, 1, &range, 1);
    XFree(range);
    if (!context_ || trap.failed(ctrl_->get())) {
      context_ = 0;
      close_recording();
      throw RuntimeError("The X server refused to record input events.");
    }
    if (suppress_) {
      const int status = XGrabKeyboard(ctrl_->get(), DefaultRootWindow(ctrl_->get()), False, GrabModeAsync,
                                       GrabModeAsync, CurrentTime);
      if (status != GrabSuccess) {
        close_recording();
        throw RuntimeError("Could not suppress keyboard input: another application holds the keyboard.");
      }
      grabbed_ = true;
      XSync(ctrl_->get(), False);
    }
  }

  void close_recording() {
    std::lock_guard lock(ctrl_mutex_);
    if (ctrl_ && context_) {
      if (grabbed_) XUngrabKeyboard(ctrl_->get(), CurrentTime);
      XRecordFreeContext(ctrl_->get(), context_);
      XSync(ctrl_->get(), False);
    }
    grabbed_ = false;
    context_ = 0;
    data_.reset();
    ctrl_.reset();
  }

  void run() {
    pthread_setname_np(pthread_self(), "x11-input-listen");
    const Status ok = XRecordEnableContext(data_->get(), context_, &RecordListener::on_record,
                                           reinterpret_cast<XPointer>(this));
    std::lock_guard lock(state_mutex_);
    if (!ok && !ready_ && error_.empty()) error_ = "The X server refused to record input events.";
    finished_ = true;
    state_cv_.notify_all();
  }

  static void on_record(XPointer closure, XRecordInterceptData* data) {
    auto* self = reinterpret_cast<RecordListener*>(closure);
    if (data->category == XRecordStartOfData) {
      std::lock_guard lock(self->state_mutex_);
      self->ready_ = true;
      self->state_cv_.notify_all();
    } else if (data->category == XRecordFromServer && data->data_len * 4 >= sizeof(xEvent) &&
               !self->stop_requested_) {
      self->dispatch(*reinterpret_cast<const xEvent*>(data->data));
    }
    XRecordFreeData(data);
  }

  void dispatch(const xEvent& event) {
    const int type = event.u.u.type & 0x7F;
    try {
      if (type == KeyPress || type == KeyRelease) {
        const auto& handler = type == KeyPress ? keys_.on_press : keys_.on_release;
        if (!handler) return;
        const auto key = key_for_keycode(event.u.u.detail);
        if (key && !handler(*key)) stop();
      } else if (type == ButtonPress || type == ButtonRelease) {
        if (!mouse_.on_click) return;
        const auto name = button_name(event.u.u.detail);
        if (!name) return;  // wheel steps
        mouse_.on_click(event.u.keyButtonPointer.rootX, event.u.keyButtonPointer.rootY, *name,
                        type == ButtonPress);
      } else if (type == MotionNotify) {
        if (!mouse_.on_move) return;
        mouse_.on_move(event.u.keyButtonPointer.rootX, event.u.keyButtonPointer.rootY);
      }
    } catch (const std::exception& error) {
      // A failing handler must not end the recording for everyone else.
      log_warning("game_input.hook", std::string("Input listener handler failed: ") + error.what());
    }
  }

  // The key's keysym at its first level, so that a key reports the same number with or
  // without Shift (recorded and bound keys are compared by number alone).
  std::optional<HookKey> key_for_keycode(int keycode) {
    if (keycode < 0 || keycode >= static_cast<int>(keysyms_.size())) return std::nullopt;
    std::lock_guard lock(ctrl_mutex_);
    if (!ctrl_) return std::nullopt;
    Display* display = ctrl_->get();
    bool mapping_notified = false;
    while (XPending(display) > 0) {
      XEvent pending;
      XNextEvent(display, &pending);
      if (pending.type == MappingNotify) mapping_notified = true;
    }
    const unsigned generation = g_mapping_generation.load();
    if (mapping_notified || generation != keysyms_generation_) {
      keysyms_.fill(0);
      keysyms_generation_ = generation;
    }
    KeySym keysym = keysyms_[keycode];
    if (keysym == NoSymbol) {
      int per_keycode = 0;
      KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(keycode), 1, &per_keycode);
      if (syms) {
        for (int i = 0; i < per_keycode && keysym == NoSymbol; ++i) keysym = syms[i];
        XFree(syms);
      }
      keysyms_[keycode] = keysym;
    }
    if (keysym == NoSymbol) return std::nullopt;
    return hook_key_for_keysym(static_cast<std::int64_t>(keysym));
  }

  const std::string display_name_;
  const bool want_keys_;
  const bool want_mouse_;
  const KeyboardHandlers keys_;
  const MouseHandlers mouse_;
  const bool suppress_;

  std::mutex ctrl_mutex_;  // guards ctrl_ (used by stop() from any thread and by the handlers)
  std::unique_ptr<Connection> ctrl_;
  std::unique_ptr<Connection> data_;  // used only by the recording thread while it runs
  XRecordContext context_ = 0;
  bool grabbed_ = false;

  std::thread thread_;
  std::atomic<bool> stop_requested_{false};
  mutable std::mutex state_mutex_;
  std::condition_variable state_cv_;
  bool ready_ = false;
  bool finished_ = false;
  std::string error_;

  std::array<KeySym, 256> keysyms_{};  // keycode -> keysym, filled on first use
  unsigned keysyms_generation_ = 0;
};

}  // namespace

std::unique_ptr<HookListener> make_input_listener(std::string display_name, KeyboardHandlers keys,
                                                  MouseHandlers mouse, bool suppress) {
  return std::make_unique<RecordListener>(std::move(display_name), std::move(keys), std::move(mouse), suppress);
}

void note_keyboard_mapping_changed() { ++g_mapping_generation; }

std::optional<std::string> button_name(int button) {
  switch (button) {
    case 1:
      return "left";
    case 2:
      return "middle";
    case 3:
      return "right";
    case 4:
    case 5:
    case 6:
    case 7:
      return std::nullopt;
    case 8:
      return "x1";
    case 9:
      return "x2";
    default:
      if (button < 1) return std::nullopt;
      return std::to_string(button);
  }
}

std::optional<int> button_number(std::string_view name) {
  if (name == "left") return 1;
  if (name == "middle") return 2;
  if (name == "right") return 3;
  if (name == "x1") return 8;
  if (name == "x2") return 9;
  int number = 0;
  const auto* end = name.data() + name.size();
  auto [ptr, ec] = std::from_chars(name.data(), end, number);
  if (name.empty() || ec != std::errc() || ptr != end || number < 1 || number > 255) return std::nullopt;
  return number;
}

}  // namespace ldv::input::x11
