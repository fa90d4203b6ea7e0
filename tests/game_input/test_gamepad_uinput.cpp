// The uinput pad's logic, checked against a recording sink (no /dev/uinput needed), and one
// device test that runs only where /dev/uinput is writable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/errors.h"
#include "game_input/gamepad/gamepad_controller.h"
#include "game_input/gamepad/pad_axes.h"
#include "game_input/gamepad/uinput_gamepad.h"

namespace ldv::input::uinput {
namespace {

struct Write {
  int type, code, value;
  bool operator==(const Write&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Write& w) {
  return out << "{" << w.type << ", 0x" << std::hex << w.code << std::dec << ", " << w.value << "}";
}

// What the sink saw, kept outside the sink so it can be read after the back end is gone.
struct DeviceLog {
  std::vector<Write> writes;
  std::map<std::pair<int, int>, int> state;  // (type, code) -> last value, like the kernel's
  int closes = 0;
};

class RecordingSink final : public EventSink {
 public:
  explicit RecordingSink(std::shared_ptr<DeviceLog> log, bool fail_close = false)
      : log_(std::move(log)), fail_close_(fail_close) {}
  void write(int type, int code, int value) override {
    log_->writes.push_back({type, code, value});
    if (type != TYPE_SYN) log_->state[{type, code}] = value;
  }
  void close() override {
    ++log_->closes;
    if (fail_close_) throw std::runtime_error("device already gone");
  }

 private:
  std::shared_ptr<DeviceLog> log_;
  bool fail_close_;
};

class UinputPad : public ::testing::Test {
 protected:
  void SetUp() override {
    pad_ = std::make_unique<UinputGamepadBackend>(std::make_unique<RecordingSink>(log_));
  }
  std::vector<Write> take() { return std::exchange(log_->writes, {}); }

  std::shared_ptr<DeviceLog> log_ = std::make_shared<DeviceLog>();
  std::unique_ptr<UinputGamepadBackend> pad_;
};

const Write SYNC{TYPE_SYN, SYNC_REPORT, 0};

TEST(PadAxes, FloatToAxisRoundsHalfToEven) {
  const struct {
    double in;
    int out;
  } cases[] = {{0.0, 0},           {1.0, 32767},      {-1.0, -32767},  {2.0, 32767},
               {-3.0, -32767},     {0.5, 16384},      {-0.5, -16384},  {0.25, 8192},
               {0.75, 24575},      {std::numeric_limits<double>::quiet_NaN(), 0},
               {-std::numeric_limits<double>::infinity(), -32767}};
  for (const auto& c : cases) EXPECT_EQ(axis_from_float(c.in), c.out) << c.in;
}

TEST(UinputDevice, DescribesAnXboxLikePad) {
  const DeviceDescription& device = gamepad_device_description();
  EXPECT_EQ(device.name, "Ludovane Xbox-like Gamepad");
  EXPECT_EQ(device.vendor, 0x045E);
  EXPECT_EQ(device.product, 0x028E);
  EXPECT_EQ(device.version, 0x0111);
  EXPECT_EQ(device.bustype, 0x03);
  EXPECT_EQ(device.key_codes, std::vector<int>(BUTTON_CODES.begin(), BUTTON_CODES.end()));
  std::map<int, AbsAxisDescription> axes;
  for (const AbsAxisDescription& a : device.axes) axes.emplace(a.code, a);
  ASSERT_EQ(axes.size(), 6u);
  for (int code : {AXIS_X, AXIS_Y, AXIS_RX, AXIS_RY}) {
    const AbsAxisDescription& a = axes.at(code);
    EXPECT_EQ((std::vector{a.value, a.minimum, a.maximum, a.fuzz, a.flat}),
              (std::vector{0, -32767, 32767, 16, 16})) << code;
  }
  for (int code : {AXIS_Z, AXIS_RZ}) {
    const AbsAxisDescription& a = axes.at(code);
    EXPECT_EQ((std::vector{a.value, a.minimum, a.maximum, a.fuzz, a.flat}),
              (std::vector{-32767, -32767, 32767, 0, 0})) << code;
  }
}

// Kernel ABI numbers, so a swapped entry (BTN_NORTH/BTN_WEST are easy to mix up) shows.
TEST(UinputDevice, ButtonTableFollowsTheRecordedNumbering) {
  const int expected[] = {0x130, 0x131, 0x134, 0x133, 0x136, 0x137, 0x13a,
                          0x13b, 0x13d, 0x13e, 0x220, 0x221, 0x222, 0x223};
  for (int index = 0; index < 14; ++index) {
    EXPECT_EQ(key_code_for_button(index), expected[index]) << index;
  }
  EXPECT_EQ(key_code_for_button(14), std::nullopt);
  EXPECT_EQ(key_code_for_button(-1), std::nullopt);
}

TEST_F(UinputPad, ConstructionResetsToNeutral) {
  std::vector<Write> expected;
  for (int code : BUTTON_CODES) expected.push_back({TYPE_KEY, code, 0});
  for (int code : {AXIS_X, AXIS_Y, AXIS_RX, AXIS_RY}) expected.push_back({TYPE_ABS, code, 0});
  expected.push_back({TYPE_ABS, AXIS_Z, -32767});
  expected.push_back({TYPE_ABS, AXIS_RZ, -32767});
  expected.push_back(SYNC);
  EXPECT_EQ(take(), expected);
}

TEST_F(UinputPad, ResetAfterUseLeavesTriggersIdleAndEverythingReleased) {
  pad_->press_button(3);
  pad_->set_left_stick_float(0.3, -0.9);
  pad_->set_right_stick_float(-1.0, 1.0);
  pad_->reset();
  EXPECT_EQ(log_->state.at({TYPE_ABS, AXIS_Z}), -32767);
  EXPECT_EQ(log_->state.at({TYPE_ABS, AXIS_RZ}), -32767);
  for (int code : {AXIS_X, AXIS_Y, AXIS_RX, AXIS_RY}) EXPECT_EQ(log_->state.at({TYPE_ABS, code}), 0);
  for (int code : BUTTON_CODES) EXPECT_EQ(log_->state.at({TYPE_KEY, code}), 0);
  EXPECT_EQ(log_->writes.back(), SYNC);
}

TEST_F(UinputPad, SettersAndButtonsWaitForFlush) {
  take();
  pad_->set_right_stick_float(0.5, -0.25);
  pad_->press_button(0);
  pad_->release_button(13);
  EXPECT_EQ(take(), (std::vector<Write>{{TYPE_ABS, AXIS_RX, 16384},
                                        {TYPE_ABS, AXIS_RY, -8192},
                                        {TYPE_KEY, BUTTON_SOUTH, 1},
                                        {TYPE_KEY, BUTTON_DPAD_RIGHT, 0}}));
  pad_->flush();
  EXPECT_EQ(take(), std::vector<Write>{SYNC});
}

TEST_F(UinputPad, UnknownButtonsWriteNothing) {
  take();
  for (int index : {14, 15, -1, 1000}) {
    pad_->press_button(index);
    pad_->release_button(index);
  }
  EXPECT_TRUE(take().empty());
}

TEST_F(UinputPad, ControllerStickActionClampsAndSyncsOnce) {
  GamepadController controller([this] { return std::move(pad_); });
  take();
  controller.apply_stick_action("Left", 2.0, -0.5);
  EXPECT_EQ(take(), (std::vector<Write>{{TYPE_ABS, AXIS_X, 32767}, {TYPE_ABS, AXIS_Y, -16384}, SYNC}));
  controller.apply_stick_action("  RIGHT ", -0.25, 0.75);
  EXPECT_EQ(take(),
            (std::vector<Write>{{TYPE_ABS, AXIS_RX, -8192}, {TYPE_ABS, AXIS_RY, 24575}, SYNC}));
}

TEST_F(UinputPad, ControllerRejectsUnknownRoleWithoutWriting) {
  GamepadController controller([this] { return std::move(pad_); });
  take();
  try {
    controller.apply_stick_action("both", 0, 0);
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported stick_role 'both'");
  }
  EXPECT_TRUE(take().empty());
}

TEST(UinputPadLifetime, ClosesTheDeviceOnceAndSwallowsCloseErrors) {
  auto log = std::make_shared<DeviceLog>();
  {
    UinputGamepadBackend pad(std::make_unique<RecordingSink>(log, /*fail_close=*/true));
    EXPECT_NO_THROW(pad.close());
    EXPECT_EQ(log->closes, 1);
    const auto before = log->writes.size();
    pad.flush();  // after close nothing reaches the (gone) device
    EXPECT_EQ(log->writes.size(), before);
  }
  EXPECT_EQ(log->closes, 1);

  auto log2 = std::make_shared<DeviceLog>();
  { UinputGamepadBackend pad(std::make_unique<RecordingSink>(log2)); }
  EXPECT_EQ(log2->closes, 1);
}

bool uinput_writable() { return ::access("/dev/uinput", W_OK) == 0; }

std::string proc_input_devices() {
  std::ifstream in("/proc/bus/input/devices");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(UinputDeviceNode, CreatesAKernelVisiblePad) {
#ifndef __linux__
  GTEST_SKIP() << "uinput exists on Linux only";
#endif
  if (!uinput_writable()) {
    GTEST_SKIP() << "/dev/uinput is missing or not writable here (kernel without uinput, or no "
                    "permission), so the kernel-visible pad cannot be created";
  }
  auto backend = std::make_unique<UinputGamepadBackend>(open_device());
  EXPECT_NE(proc_input_devices().find("Ludovane Xbox-like Gamepad"), std::string::npos);
  backend->set_left_stick_float(0.5, -0.5);
  backend->press_button(0);
  backend->flush();
  backend->reset();
  backend.reset();
  EXPECT_EQ(proc_input_devices().find("Ludovane Xbox-like Gamepad"), std::string::npos);
}

TEST(GamepadSelection, PrefersTheKernelPadAndFallsBackToSdl) {
#ifndef __linux__
  GTEST_SKIP() << "selection order checked for Linux";
#endif
  auto backend = try_create_backend();
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->name(), uinput_writable() ? "uinput" : "sdl");
}

}  // namespace
}  // namespace ldv::input::uinput
