#pragma once
// The global keyboard and mouse hook layer: system-wide listeners, key and button injection,
// pointer control and the table of special keys. One implementation per platform
// (hook_layer_x11.cpp, ...); tests and tools can install their own (ScopedHookLayer).
//
// "Unavailable" is a normal state (no X display, no permission): callers ask for the layer
// for a purpose (HookUse) and get a run-time error whose text names that purpose.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ldv::input {

// A key as the hook layer reports and accepts it.
struct HookKey {
  std::optional<std::int64_t> vk;  // the platform's virtual key number (X11: the keysym)
  std::string character;           // UTF-8 text the key produces; empty when none
  std::string special;             // special-key name ("space") for special keys; else empty

  // "Key.<special>" for special keys, else the character, else "<vk>", else "".
  std::string text() const;

  static HookKey from_vk(std::int64_t vk) { return HookKey{vk, {}, {}}; }
  static HookKey from_char(std::string character) { return HookKey{std::nullopt, std::move(character), {}}; }
  bool operator==(const HookKey&) const = default;
};

// One entry of the special-key table; vk is absent where the platform has no such key.
struct SpecialKey {
  std::string name;
  std::optional<std::int64_t> vk;
};

// A running global listener. Handlers run on the listener's own thread.
class HookListener {
 public:
  virtual ~HookListener() = default;
  // Returns once events are being delivered. Throws RuntimeError when the listener cannot run.
  virtual void start() = 0;
  // Asks the listener to stop; callable from any thread, including its own handlers. Events
  // not yet handled are dropped; a handler already running finishes.
  virtual void stop() = 0;
  // Waits for the listener's thread to end. From the listener's own thread it returns at once.
  virtual void join() = 0;
  virtual bool is_running() const = 0;
};

struct KeyboardHandlers {
  // Return false to stop the listener (the same as calling stop() from inside).
  std::function<bool(const HookKey& key)> on_press;
  std::function<bool(const HookKey& key)> on_release;
};

struct MouseHandlers {
  // Pointer moved to (x, y), screen coordinates. Leave empty when motion is not wanted.
  std::function<void(int x, int y)> on_move;
  // Button `button` ("left", "right", "middle", "x1", ...) pressed or released at (x, y).
  std::function<void(int x, int y, const std::string& button, bool pressed)> on_click;
};

class HookLayer {
 public:
  virtual ~HookLayer() = default;

  // ---- keys ----
  virtual const std::vector<SpecialKey>& special_keys() const = 0;
  // The special key of that name, as a hook key (vk from the table), or nothing.
  std::optional<HookKey> special_key(std::string_view name) const;
  // The hook key for a virtual key number, with the special name or character it stands for.
  virtual HookKey key_for_vk(std::int64_t vk) const = 0;

  // ---- listeners ----
  // suppress: while listening, other applications receive no keyboard input.
  virtual std::unique_ptr<HookListener> keyboard_listener(KeyboardHandlers handlers, bool suppress) = 0;
  virtual std::unique_ptr<HookListener> mouse_listener(MouseHandlers handlers) = 0;
  // Keys and mouse together, in the order they happened. The default runs the two listeners
  // above side by side (no order between a key and a button); a platform that can should
  // deliver both from one stream.
  virtual std::unique_ptr<HookListener> input_listener(KeyboardHandlers keys, MouseHandlers mouse);

  // ---- keyboard injection ----
  // A key is pressed by its vk, else by its character (one character; longer text gives
  // TypeError with UNSUPPORTED_KEYBOARD_INPUT_MESSAGE).
  virtual void press_key(const HookKey& key) = 0;
  virtual void release_key(const HookKey& key) = 0;
  virtual void type_text(std::string_view text) = 0;

  // ---- mouse injection ----
  // Unknown button names give ValueError "Unsupported mouse button: {button}".
  virtual void press_button(const std::string& button) = 0;
  virtual void release_button(const std::string& button) = 0;
  virtual void click_button(const std::string& button, int count) = 0;
  // Wheel steps: +dy up, +dx right.
  virtual void scroll(int dx, int dy) = 0;
  // Relative device motion (+x right, +y down), as a mouse would send it.
  virtual void move_pointer_by(int dx, int dy) = 0;
  virtual std::pair<int, int> pointer_position() = 0;
  virtual void set_pointer_position(int x, int y) = 0;
};

// What the layer is needed for; picks the text of the unavailable error.
enum class HookUse { keyboard, mouse, monitoring };

inline constexpr const char* UNSUPPORTED_KEYBOARD_INPUT_MESSAGE =
    "Unsupported keyboard input. Expected a character, `Key.*`, integer keycode, or `KeyCode`.";

// "Keyboard control needs the input hook library, which is not available: {reason}" (and the
// same for "Mouse control" and "Input monitoring").
std::string hook_unavailable_message(HookUse use, std::string_view reason);

// The layer in use: the installed one (ScopedHookLayer), else the platform's own, created on
// first use. nullptr when unavailable; `reason` (optional) then says why.
std::shared_ptr<HookLayer> try_hook_layer(std::string* reason = nullptr);
// As try_hook_layer, but throws RuntimeError(hook_unavailable_message(use, reason)).
std::shared_ptr<HookLayer> require_hook_layer(HookUse use);

// Installs `layer` as the process's hook layer for the life of the object (tests, tools).
// A null layer makes the hook layer unavailable with the given reason. Scopes nest.
class ScopedHookLayer {
 public:
  explicit ScopedHookLayer(std::shared_ptr<HookLayer> layer,
                           std::string unavailable_reason = "no hook layer is installed");
  ~ScopedHookLayer();
  ScopedHookLayer(const ScopedHookLayer&) = delete;
  ScopedHookLayer& operator=(const ScopedHookLayer&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// ---- implemented by the platform file (hook_layer_x11.cpp, ...) ----

// The platform's own layer, created on first use and kept while it stays usable; nullptr with
// `reason` set when it cannot be created here.
std::shared_ptr<HookLayer> platform_hook_layer(std::string& reason);

}  // namespace ldv::input
