#pragma once
// Synthetic key presses: through the platform's native keyboard back end where there is one
// (macOS), else through the hook layer's injection.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "game_input/hook/hook_layer.h"
#include "game_input/key_codes.h"
#include "game_input/native/output_backends.h"

namespace ldv::input {

// Whether a key number may be sent: negative never; 0 only on macOS (where it is the key a),
// so that an untranslatable keybind from another platform is not sent as a meaningless key.
bool is_pressable_vk(std::int64_t vk);

class KeyboardController {
 public:
  using BackendFactory = std::function<std::unique_ptr<KeyboardBackend>()>;

  KeyboardController();  // build_keyboard_backend
  explicit KeyboardController(BackendFactory native_backend_factory);
  ~KeyboardController();
  KeyboardController(const KeyboardController&) = delete;
  KeyboardController& operator=(const KeyboardController&) = delete;

  // The key is resolved with try_get_keycode (malformed numbers fail here). An unusable vk is
  // logged ("Skipping key press for unusable keycode vk=0") and nothing is sent.
  void press(const KeyboardKey& key);
  void release(const KeyboardKey& key);
  void tap(const KeyboardKey& key);
  void type_text(std::string_view text);

  // The hook layer's key for a designation: KeyCode or integer -> that key number; hook key ->
  // itself; "Key.<name>" -> that special key (unknown: ValueError "Unsupported special key:
  // {value}"); a text that names a key -> its number; any other text -> that character.
  HookKey resolve_hook_key(const KeyboardKey& key);

 private:
  enum class Action { press, release, tap };
  void send(const KeyboardKey& key, Action action);
  HookLayer& hook();
  KeyboardBackend* native_backend();

  BackendFactory factory_;
  std::shared_ptr<HookLayer> hook_;
  std::unique_ptr<KeyboardBackend> native_;
  bool native_tried_ = false;
};

}  // namespace ldv::input
