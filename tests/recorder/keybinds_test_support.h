#pragma once
// Small builders for keybind lists in the recorder tests.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "game_input/key_codes.h"
#include "recorder/keybinds.h"

namespace ldv::recorder::testing {

inline KeyBinding keyboard_key(std::string name, std::int64_t vk, std::optional<std::string> label = std::nullopt,
                               std::optional<std::string> platform = std::nullopt) {
  KeyBinding key;
  key.name = std::move(name);
  key.type = KeyType::keyboard;
  key.code = input::KeyCode(vk, std::move(label), std::move(platform));
  return key;
}

inline KeyBinding tap_key(KeyBinding key, std::optional<std::int64_t> cooldown_ms = std::nullopt) {
  key.tap_event = true;
  key.tap_cooldown_ms = cooldown_ms;
  return key;
}

inline KeyBinding mouse_key(std::string name, std::string button) {
  KeyBinding key;
  key.name = std::move(name);
  key.type = KeyType::mouse;
  key.button = std::move(button);
  return key;
}

inline KeyBinding pad_key(std::string name, std::int64_t index) {
  KeyBinding key;
  key.name = std::move(name);
  key.type = KeyType::gamepad_button;
  key.gamepad_button = index;
  return key;
}

inline KeyBinding mouse_delta_key(std::string name = "Mouse") {
  KeyBinding key;
  key.name = std::move(name);
  key.type = KeyType::mouse_delta;
  return key;
}

inline KeyBinding stick_key(std::string name, std::string stick, std::optional<double> deadzone = std::nullopt) {
  KeyBinding key;
  key.name = std::move(name);
  key.type = KeyType::stick_delta;
  key.stick = std::move(stick);
  key.deadzone = deadzone;
  return key;
}

inline KeybindSection section(std::string name, std::vector<KeyBinding> keys, bool enabled = true) {
  return KeybindSection{std::move(name), std::move(keys), enabled};
}

// X11 keysyms of the keys the tests press (the key numbers on Linux).
inline constexpr std::int64_t XK_W = 0x77;
inline constexpr std::int64_t XK_A = 0x61;
inline constexpr std::int64_t XK_SPACE = 0x20;
inline constexpr std::int64_t XK_ESCAPE = 0xff1b;

// Runs `action` and returns the message of the ldv::Error it throws (fails when none is thrown).
template <class Action>
std::string error_message(Action&& action) {
  try {
    action();
  } catch (const ldv::Error& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected an error";
  return {};
}

// A fresh directory under the system temporary directory, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("ldv_") + (info ? info->name() : "test") + "_";
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    std::random_device random;
    do {
      path_ = std::filesystem::temp_directory_path() / (name + std::to_string(random()));
    } while (!std::filesystem::create_directory(path_));
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace ldv::recorder::testing
