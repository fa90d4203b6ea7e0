#include "game_input/hook/hook_layer.h"

#include <mutex>

#include "common/errors.h"

namespace ldv::input {
namespace {

struct Installed {
  bool active = false;
  std::shared_ptr<HookLayer> layer;
  std::string reason;
};

std::mutex& installed_mutex() {
  static std::mutex mutex;
  return mutex;
}

Installed& installed() {
  static Installed value;
  return value;
}

}  // namespace

std::string HookKey::text() const {
  // Built piecewise: GCC 12 warns falsely (-Wrestrict) on short literals assigned or
  // concatenated here.
  std::string out;
  if (!special.empty()) {
    out.reserve(special.size() + 4);
    out.append("Key.", 4);
    out.append(special);
  } else if (!character.empty()) {
    out = character;
  } else if (vk) {
    out = std::to_string(*vk);
    out.insert(out.begin(), '<');
    out.push_back('>');
  }
  return out;
}

std::optional<HookKey> HookLayer::special_key(std::string_view name) const {
  for (const SpecialKey& key : special_keys()) {
    if (key.name == name) return HookKey{key.vk, {}, key.name};
  }
  return std::nullopt;
}

namespace {

// Two listeners run as one: started together (none left running when one fails), stopped
// together.
class PairedListener final : public HookListener {
 public:
  PairedListener(std::unique_ptr<HookListener> first, std::unique_ptr<HookListener> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  void start() override {
    first_->start();
    try {
      second_->start();
    } catch (...) {
      first_->stop();
      first_->join();
      throw;
    }
  }
  void stop() override {
    first_->stop();
    second_->stop();
  }
  void join() override {
    first_->join();
    second_->join();
  }
  bool is_running() const override { return first_->is_running() || second_->is_running(); }

 private:
  std::unique_ptr<HookListener> first_;
  std::unique_ptr<HookListener> second_;
};

}  // namespace

std::unique_ptr<HookListener> HookLayer::input_listener(KeyboardHandlers keys, MouseHandlers mouse) {
  return std::make_unique<PairedListener>(keyboard_listener(std::move(keys), false),
                                          mouse_listener(std::move(mouse)));
}

std::string hook_unavailable_message(HookUse use, std::string_view reason) {
  const char* what = use == HookUse::keyboard ? "Keyboard control"
                     : use == HookUse::mouse  ? "Mouse control"
                                              : "Input monitoring";
  return std::string(what) + " needs the input hook library, which is not available: " +
         std::string(reason);
}

std::shared_ptr<HookLayer> try_hook_layer(std::string* reason) {
  {
    std::lock_guard lock(installed_mutex());
    const Installed& current = installed();
    if (current.active) {
      if (!current.layer && reason) *reason = current.reason;
      return current.layer;
    }
  }
  std::string why;
  auto layer = platform_hook_layer(why);
  if (!layer && reason) *reason = why;
  return layer;
}

std::shared_ptr<HookLayer> require_hook_layer(HookUse use) {
  std::string reason;
  auto layer = try_hook_layer(&reason);
  if (!layer) throw RuntimeError(hook_unavailable_message(use, reason));
  return layer;
}

struct ScopedHookLayer::Saved {
  Installed previous;
};

ScopedHookLayer::ScopedHookLayer(std::shared_ptr<HookLayer> layer, std::string unavailable_reason)
    : saved_(std::make_unique<Saved>()) {
  std::lock_guard lock(installed_mutex());
  saved_->previous = installed();
  installed() = Installed{true, std::move(layer), std::move(unavailable_reason)};
}

ScopedHookLayer::~ScopedHookLayer() {
  std::lock_guard lock(installed_mutex());
  installed() = std::move(saved_->previous);
}

}  // namespace ldv::input
