// Windows virtual pad: a virtual Xbox 360 target on the ViGEm bus. The client library is loaded
// at run time (ViGEmClient.dll) so that a machine without it simply falls back to SDL.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/errors.h"
#include "game_input/gamepad/gamepad_controller.h"
#include "game_input/gamepad/xusb_report.h"

namespace ldv::input {
namespace {

// The client library's documented C interface, declared here by hand.
using VigemClient = void*;
using VigemTarget = void*;
using VigemError = int;
constexpr VigemError VIGEM_ERROR_NONE = 0x20000000;

struct XusbReportAbi {
  USHORT wButtons;
  BYTE bLeftTrigger;
  BYTE bRightTrigger;
  SHORT sThumbLX;
  SHORT sThumbLY;
  SHORT sThumbRX;
  SHORT sThumbRY;
};
static_assert(sizeof(XusbReportAbi) == 12);

struct VigemApi {
  HMODULE module = nullptr;
  VigemClient (*alloc)() = nullptr;
  void (*free_client)(VigemClient) = nullptr;
  VigemError (*connect)(VigemClient) = nullptr;
  void (*disconnect)(VigemClient) = nullptr;
  VigemTarget (*target_x360_alloc)() = nullptr;
  void (*target_free)(VigemTarget) = nullptr;
  VigemError (*target_add)(VigemClient, VigemTarget) = nullptr;
  VigemError (*target_remove)(VigemClient, VigemTarget) = nullptr;
  VigemError (*target_x360_update)(VigemClient, VigemTarget, XusbReportAbi) = nullptr;
};

template <typename Fn>
bool load(HMODULE module, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return out != nullptr;
}

// Loaded once per process; nullptr when the library or one of its functions is missing.
const VigemApi* vigem_api() {
  static const std::unique_ptr<VigemApi> api = []() -> std::unique_ptr<VigemApi> {
    auto loaded = std::make_unique<VigemApi>();
    loaded->module = LoadLibraryA("ViGEmClient.dll");
    if (!loaded->module) return nullptr;
    const HMODULE m = loaded->module;
    const bool complete =
        load(m, "vigem_alloc", loaded->alloc) && load(m, "vigem_free", loaded->free_client) &&
        load(m, "vigem_connect", loaded->connect) &&
        load(m, "vigem_disconnect", loaded->disconnect) &&
        load(m, "vigem_target_x360_alloc", loaded->target_x360_alloc) &&
        load(m, "vigem_target_free", loaded->target_free) &&
        load(m, "vigem_target_add", loaded->target_add) &&
        load(m, "vigem_target_remove", loaded->target_remove) &&
        load(m, "vigem_target_x360_update", loaded->target_x360_update);
    if (!complete) return nullptr;
    return loaded;
  }();
  return api.get();
}

class VigemGamepadBackend final : public GamepadBackend {
 public:
  explicit VigemGamepadBackend(const VigemApi& api) : api_(api) {
    client_ = api_.alloc();
    if (!client_) throw RuntimeError("ViGEm client allocation failed.");
    if (api_.connect(client_) != VIGEM_ERROR_NONE) {
      api_.free_client(client_);
      throw RuntimeError("Could not connect to the ViGEm bus driver.");
    }
    target_ = api_.target_x360_alloc();
    if (!target_ || api_.target_add(client_, target_) != VIGEM_ERROR_NONE) {
      if (target_) api_.target_free(target_);
      api_.disconnect(client_);
      api_.free_client(client_);
      throw RuntimeError("Could not plug in a virtual Xbox 360 pad on the ViGEm bus.");
    }
  }

  ~VigemGamepadBackend() override {
    api_.target_remove(client_, target_);
    api_.target_free(target_);
    api_.disconnect(client_);
    api_.free_client(client_);
  }

  void reset() override {
    state_.reset();
    send();
  }
  void set_right_stick_float(double x, double y) override { state_.set_right_thumb(x, y); }
  void set_left_stick_float(double x, double y) override { state_.set_left_thumb(x, y); }
  void press_button(int index) override { state_.set_button(index, true); }
  void release_button(int index) override { state_.set_button(index, false); }
  void flush() override { send(); }
  std::string name() const override { return "vigem"; }

 private:
  void send() {
    const xusb::Report& r = state_.report();
    const XusbReportAbi report{r.buttons,  r.left_trigger, r.right_trigger, r.thumb_lx,
                               r.thumb_ly, r.thumb_rx,     r.thumb_ry};
    const VigemError error = api_.target_x360_update(client_, target_, report);
    if (error != VIGEM_ERROR_NONE) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(error));
      throw RuntimeError(std::string("Sending the virtual pad report to the ViGEm bus failed (") +
                         code + ").");
    }
  }

  const VigemApi& api_;
  VigemClient client_ = nullptr;
  VigemTarget target_ = nullptr;
  xusb::PadState state_;
};

}  // namespace

std::unique_ptr<GamepadBackend> try_create_native_backend() {
  try {
    const VigemApi* api = vigem_api();
    if (!api) return nullptr;
    auto backend = std::make_unique<VigemGamepadBackend>(*api);
    backend->reset();
    return backend;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace ldv::input
