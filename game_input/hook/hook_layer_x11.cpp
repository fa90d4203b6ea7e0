#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include "common/errors.h"
#include "game_input/hook/x11_hook_layer.h"
#include "game_input/hook/x11_keys.h"
#include "game_input/hook/x11_record_listener.h"
#include "game_input/utf8.h"

#include "game_input/hook/x11_connection_x11.h"
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace ldv::input {
namespace {

using x11::Connection;

// Keysyms are 29-bit values; anything larger cannot be a key here.
constexpr std::int64_t MAX_KEYSYM = 0x1FFFFFFF;

class X11HookLayer final : public HookLayer {
 public:
  X11HookLayer(std::string display_name, std::unique_ptr<Connection> connection)
      : display_name_(std::move(display_name)), conn_(std::move(connection)) {
    find_spare_keycodes();
  }

  const std::string& display_name() const { return display_name_; }
  bool healthy() const { return !conn_->dead(); }

  const std::vector<SpecialKey>& special_keys() const override { return x11::special_key_table(); }
  HookKey key_for_vk(std::int64_t vk) const override { return x11::hook_key_for_keysym(vk); }

  std::unique_ptr<HookListener> keyboard_listener(KeyboardHandlers handlers, bool suppress) override {
    return x11::make_input_listener(display_name_, std::move(handlers), {}, suppress);
  }
  std::unique_ptr<HookListener> mouse_listener(MouseHandlers handlers) override {
    return x11::make_input_listener(display_name_, {}, std::move(handlers), false);
  }
  std::unique_ptr<HookListener> input_listener(KeyboardHandlers keys, MouseHandlers mouse) override {
    return x11::make_input_listener(display_name_, std::move(keys), std::move(mouse), false);
  }

  void press_key(const HookKey& key) override { send_key(key, true); }
  void release_key(const HookKey& key) override { send_key(key, false); }

  void type_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    Display* display = live_display();
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    for (char32_t cp : utf8::decode(text)) {
      const auto keysym = x11::character_to_keysym(utf8::encode(cp));
      if (!keysym) continue;  // control characters without a key
      bool needs_shift = false;
      const KeyCode code = keycode_for(static_cast<KeySym>(*keysym), &needs_shift);
      if (needs_shift && shift) XTestFakeKeyEvent(display, shift, True, CurrentTime);
      XTestFakeKeyEvent(display, code, True, CurrentTime);
      XTestFakeKeyEvent(display, code, False, CurrentTime);
      if (needs_shift && shift) XTestFakeKeyEvent(display, shift, False, CurrentTime);
    }
    sync(display);
  }

  void press_button(const std::string& button) override { send_button(button_for(button), true); }
  void release_button(const std::string& button) override { send_button(button_for(button), false); }

  void click_button(const std::string& button, int count) override {
    const unsigned number = button_for(button);
    std::lock_guard lock(mutex_);
    Display* display = live_display();
    for (int i = 0; i < count; ++i) {
      XTestFakeButtonEvent(display, number, True, CurrentTime);
      XTestFakeButtonEvent(display, number, False, CurrentTime);
    }
    sync(display);
  }

  void scroll(int dx, int dy) override {
    std::lock_guard lock(mutex_);
    Display* display = live_display();
    auto steps = [&](int amount, unsigned positive, unsigned negative) {
      const unsigned button = amount > 0 ? positive : negative;
      for (int i = 0; i < std::abs(amount); ++i) {
        XTestFakeButtonEvent(display, button, True, CurrentTime);
        XTestFakeButtonEvent(display, button, False, CurrentTime);
      }
    };
    steps(dy, 4, 5);  // wheel up / down
    steps(dx, 7, 6);  // wheel right / left
    sync(display);
  }

  void move_pointer_by(int dx, int dy) override {
    std::lock_guard lock(mutex_);
    Display* display = live_display();
    XTestFakeRelativeMotionEvent(display, dx, dy, CurrentTime);
    sync(display);
  }

  std::pair<int, int> pointer_position() override {
    std::lock_guard lock(mutex_);
    Display* display = live_display();
    Window root = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int win_x = 0;
    int win_y = 0;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask);
    return {root_x, root_y};
  }

  void set_pointer_position(int x, int y) override {
    // A warp moves the pointer without device motion, so raw-motion readers see nothing.
    std::lock_guard lock(mutex_);
    Display* display = live_display();
    XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, x, y);
    sync(display);
  }

 private:
  // A round trip after every injection. Besides ordering us after the server, it makes the
  // server flush its output, and the RECORD extension hands recorded events to listeners only
  // when the server flushes output to some client: on a display where no client takes the
  // input, injected events would otherwise wait in the server for the next unrelated flush.
  static void sync(Display* display) { XSync(display, False); }

  Display* live_display() {
    if (conn_->dead()) {
      throw RuntimeError("The connection to the X display " + x11::display_label(display_name_) + " was lost.");
    }
    Display* display = conn_->get();
    // Keep Xlib's keyboard map current (MappingNotify is sent to every client).
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    }
    return display;
  }

  void find_spare_keycodes() {
    Display* display = conn_->get();
    int min_code = 0;
    int max_code = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (!syms) return;
    for (int code = max_code; code >= min_code; --code) {
      bool empty = true;
      for (int i = 0; i < per_code; ++i) empty = empty && syms[(code - min_code) * per_code + i] == NoSymbol;
      if (empty) spare_.push_back(static_cast<KeyCode>(code));
    }
    XFree(syms);
  }

  static KeySym keysym_of(const HookKey& key) {
    if (key.vk) {
      if (*key.vk <= 0 || *key.vk > MAX_KEYSYM) {
        throw ValueError("Unsupported key code for X11: " + std::to_string(*key.vk));
      }
      return static_cast<KeySym>(*key.vk);
    }
    if (auto keysym = x11::character_to_keysym(key.character)) return static_cast<KeySym>(*keysym);
    throw TypeError(UNSUPPORTED_KEYBOARD_INPUT_MESSAGE);
  }

  // The key code that produces `keysym`; a keysym on no key gets a spare key code mapped to it
  // (and keeps it, since listeners may still look the code up). Caller holds mutex_.
  KeyCode keycode_for(KeySym keysym, bool* needs_shift) {
    Display* display = conn_->get();
    *needs_shift = false;
    if (auto it = borrowed_.find(keysym); it != borrowed_.end()) return it->second;
    if (const KeyCode code = XKeysymToKeycode(display, keysym)) {
      *needs_shift = XkbKeycodeToKeysym(display, code, 0, 0) != keysym &&
                     XkbKeycodeToKeysym(display, code, 0, 1) == keysym;
      return code;
    }
    KeyCode code = 0;
    if (!spare_.empty()) {
      code = spare_.back();
      spare_.pop_back();
    } else if (!borrow_order_.empty()) {
      const KeySym oldest = borrow_order_.front();
      borrow_order_.pop_front();
      code = borrowed_[oldest];
      borrowed_.erase(oldest);
    } else {
      throw RuntimeError("No free X key code is left to type this key.");
    }
    KeySym lower = 0;
    KeySym upper = 0;
    XConvertCase(keysym, &lower, &upper);
    KeySym syms[2] = {lower, upper};
    XChangeKeyboardMapping(display, code, 2, syms, 1);
    XSync(display, False);
    x11::note_keyboard_mapping_changed();
    borrowed_[keysym] = code;
    borrow_order_.push_back(keysym);
    return code;
  }

  void send_key(const HookKey& key, bool down) {
    const KeySym keysym = keysym_of(key);
    std::lock_guard lock(mutex_);
    Display* display = live_display();
    KeyCode code = 0;
    auto held = pressed_.find(keysym);
    if (held != pressed_.end()) {
      code = held->second;
    } else {
      bool needs_shift = false;
      code = keycode_for(keysym, &needs_shift);
    }
    if (down) {
      pressed_[keysym] = code;
    } else if (held != pressed_.end()) {
      pressed_.erase(held);
    }
    XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
    sync(display);
  }

  static unsigned button_for(const std::string& button) {
    const auto number = x11::button_number(button);
    if (!number) throw ValueError("Unsupported mouse button: " + button);
    return static_cast<unsigned>(*number);
  }

  void send_button(unsigned number, bool down) {
    std::lock_guard lock(mutex_);
    Display* display = live_display();
    XTestFakeButtonEvent(display, number, down ? True : False, CurrentTime);
    sync(display);
  }

  const std::string display_name_;
  std::mutex mutex_;  // guards the connection and the key-code bookkeeping
  std::unique_ptr<Connection> conn_;
  std::vector<KeyCode> spare_;
  std::map<KeySym, KeyCode> borrowed_;
  std::deque<KeySym> borrow_order_;
  std::map<KeySym, KeyCode> pressed_;  // keysym -> key code it was pressed with
};

std::shared_ptr<X11HookLayer> open_layer(const std::string& display_name, std::string& reason) {
  auto connection = Connection::open(display_name);
  if (!connection) {
    reason = "cannot open the X display " + x11::display_label(display_name) + ".";
    return nullptr;
  }
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(connection->get(), &event_base, &error_base, &major, &minor)) {
    reason = "the X display " + x11::display_label(display_name) + " has no XTEST extension.";
    return nullptr;
  }
  return std::make_shared<X11HookLayer>(display_name, std::move(connection));
}

}  // namespace

std::shared_ptr<HookLayer> create_x11_hook_layer(const std::string& display_name, std::string& reason) {
  return open_layer(display_name, reason);
}

std::shared_ptr<HookLayer> platform_hook_layer(std::string& reason) {
  static std::mutex mutex;
  static std::shared_ptr<X11HookLayer> cached;
  const char* env = std::getenv("DISPLAY");
  const std::string display_name = env ? env : "";
  std::lock_guard lock(mutex);
  if (cached && cached->display_name() == display_name && cached->healthy()) return cached;
  cached.reset();
  if (display_name.empty()) {
    reason = "no X display is set (DISPLAY is empty).";
    return nullptr;
  }
  cached = open_layer(display_name, reason);
  return cached;
}

}  // namespace ldv::input
