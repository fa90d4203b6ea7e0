// The real uinput device, created through libevdev from gamepad_device_description().
#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/errors.h"
#include "game_input/gamepad/uinput_gamepad.h"

namespace ldv::input::uinput {
namespace {

static_assert(TYPE_SYN == EV_SYN && TYPE_KEY == EV_KEY && TYPE_ABS == EV_ABS);
static_assert(SYNC_REPORT == SYN_REPORT && BUS_TYPE_USB == BUS_USB);
static_assert(BUTTON_SOUTH == BTN_SOUTH && BUTTON_EAST == BTN_EAST && BUTTON_NORTH == BTN_NORTH &&
              BUTTON_WEST == BTN_WEST);
static_assert(BUTTON_TL == BTN_TL && BUTTON_TR == BTN_TR && BUTTON_SELECT == BTN_SELECT &&
              BUTTON_START == BTN_START && BUTTON_THUMBL == BTN_THUMBL && BUTTON_THUMBR == BTN_THUMBR);
static_assert(BUTTON_DPAD_UP == BTN_DPAD_UP && BUTTON_DPAD_DOWN == BTN_DPAD_DOWN &&
              BUTTON_DPAD_LEFT == BTN_DPAD_LEFT && BUTTON_DPAD_RIGHT == BTN_DPAD_RIGHT);
static_assert(AXIS_X == ABS_X && AXIS_Y == ABS_Y && AXIS_Z == ABS_Z && AXIS_RX == ABS_RX &&
              AXIS_RY == ABS_RY && AXIS_RZ == ABS_RZ);

class LibevdevSink final : public EventSink {
 public:
  explicit LibevdevSink(libevdev_uinput* device) : device_(device) {}
  ~LibevdevSink() override { close(); }

  void write(int type, int code, int value) override {
    if (!device_) return;
    const int rc = libevdev_uinput_write_event(device_, static_cast<unsigned int>(type),
                                               static_cast<unsigned int>(code), value);
    if (rc < 0) {
      throw RuntimeError(std::string("Writing to the uinput virtual gamepad failed: ") +
                         std::strerror(-rc));
    }
  }

  void close() override {
    if (device_) libevdev_uinput_destroy(device_);
    device_ = nullptr;
  }

 private:
  libevdev_uinput* device_;
};

}  // namespace

std::unique_ptr<EventSink> open_device() {
  const DeviceDescription& pad = gamepad_device_description();
  libevdev* description = libevdev_new();
  if (!description) throw RuntimeError("The Linux virtual gamepad needs libevdev (uinput).");
  libevdev_set_name(description, pad.name.c_str());
  libevdev_set_id_vendor(description, pad.vendor);
  libevdev_set_id_product(description, pad.product);
  libevdev_set_id_version(description, pad.version);
  libevdev_set_id_bustype(description, pad.bustype);
  libevdev_enable_event_type(description, TYPE_KEY);
  for (int code : pad.key_codes) {
    libevdev_enable_event_code(description, TYPE_KEY, static_cast<unsigned int>(code), nullptr);
  }
  libevdev_enable_event_type(description, TYPE_ABS);
  for (const AbsAxisDescription& axis : pad.axes) {
    input_absinfo info{};
    info.value = axis.value;
    info.minimum = axis.minimum;
    info.maximum = axis.maximum;
    info.fuzz = axis.fuzz;
    info.flat = axis.flat;
    libevdev_enable_event_code(description, TYPE_ABS, static_cast<unsigned int>(axis.code), &info);
  }
  libevdev_uinput* created = nullptr;
  const int rc =
      libevdev_uinput_create_from_device(description, LIBEVDEV_UINPUT_OPEN_MANAGED, &created);
  libevdev_free(description);
  if (rc < 0) {
    throw RuntimeError(std::string("Could not create the uinput virtual gamepad (/dev/uinput): ") +
                       std::strerror(-rc));
  }
  return std::make_unique<LibevdevSink>(created);
}

}  // namespace ldv::input::uinput

namespace ldv::input {

std::unique_ptr<GamepadBackend> try_create_native_backend() {
  try {
    return std::make_unique<uinput::UinputGamepadBackend>(uinput::open_device());
  } catch (...) {
    return nullptr;
  }
}

}  // namespace ldv::input
