#pragma once
// A hook layer that records what is asked of it, for testing the controllers and the monitor
// without a display. Its listeners keep their handlers so a test can play events into them.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "game_input/hook/hook_layer.h"

namespace ldv::testing {

using input::HookKey;
using input::HookListener;
using input::KeyboardHandlers;
using input::MouseHandlers;
using input::SpecialKey;

class FakeHookLayer : public input::HookLayer {
 public:
  class Listener : public HookListener {
   public:
    Listener(FakeHookLayer& layer, bool fail_start) : layer_(layer), fail_start_(fail_start) {}
    void start() override {
      if (fail_start_) throw RuntimeError("listener refused to start");
      running_ = true;
    }
    void stop() override {
      running_ = false;
      ++layer_.listener_stops;
    }
    void join() override {}
    bool is_running() const override { return running_; }

   private:
    FakeHookLayer& layer_;
    bool fail_start_;
    bool running_ = false;
  };

  // What the layer was asked to do, one line each: "press vk=119", "move_by 3,-4", ...
  std::vector<std::string> calls;
  std::pair<int, int> pointer{100, 100};
  KeyboardHandlers keyboard;
  MouseHandlers mouse;
  int keyboard_listeners = 0;
  int mouse_listeners = 0;
  int listener_stops = 0;
  bool fail_keyboard_start = false;

  const std::vector<SpecialKey>& special_keys() const override {
    static const std::vector<SpecialKey> table = {
        {"space", 0x20}, {"enter", 0xff0d}, {"shift", 0xffe1}, {"f13", 0xffca}, {"fn", std::nullopt}};
    return table;
  }

  HookKey key_for_vk(std::int64_t vk) const override {
    for (const SpecialKey& key : special_keys()) {
      if (key.vk == vk) return HookKey{vk, {}, key.name};
    }
    HookKey key{vk, {}, {}};
    if (vk >= 0x20 && vk < 0x7f) key.character = std::string(1, static_cast<char>(vk));
    return key;
  }

  std::unique_ptr<HookListener> keyboard_listener(KeyboardHandlers handlers, bool suppress) override {
    keyboard = std::move(handlers);
    ++keyboard_listeners;
    calls.push_back(std::string("keyboard_listener suppress=") + (suppress ? "1" : "0"));
    return std::make_unique<Listener>(*this, fail_keyboard_start);
  }

  std::unique_ptr<HookListener> mouse_listener(MouseHandlers handlers) override {
    mouse = std::move(handlers);
    ++mouse_listeners;
    return std::make_unique<Listener>(*this, false);
  }

  void press_key(const HookKey& key) override { calls.push_back("press " + describe(key)); }
  void release_key(const HookKey& key) override { calls.push_back("release " + describe(key)); }
  void type_text(std::string_view text) override { calls.push_back("type " + std::string(text)); }

  void press_button(const std::string& button) override {
    check_button(button);
    calls.push_back("press_button " + button);
  }
  void release_button(const std::string& button) override {
    check_button(button);
    calls.push_back("release_button " + button);
  }
  void click_button(const std::string& button, int count) override {
    check_button(button);
    calls.push_back("click " + button + " x" + std::to_string(count));
  }
  void scroll(int dx, int dy) override { calls.push_back("scroll " + pair(dx, dy)); }
  void move_pointer_by(int dx, int dy) override {
    calls.push_back("move_by " + pair(dx, dy));
    pointer.first += dx;
    pointer.second += dy;
  }
  std::pair<int, int> pointer_position() override { return pointer; }
  void set_pointer_position(int x, int y) override {
    calls.push_back("set_pointer " + pair(x, y));
    pointer = {x, y};
  }

  static std::string pair(int a, int b) { return std::to_string(a) + "," + std::to_string(b); }

  static std::string describe(const HookKey& key) {
    if (key.vk) return "vk=" + std::to_string(*key.vk);
    if (!key.special.empty()) return "Key." + key.special;
    return "char=" + key.character;
  }

 private:
  static void check_button(const std::string& button) {
    if (button != "left" && button != "right" && button != "middle") {
      throw ValueError("Unsupported mouse button: " + button);
    }
  }
};

}  // namespace ldv::testing
