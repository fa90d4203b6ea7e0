#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "game_input/gamepad/gamepad_controller.h"
#include "game_input/gamepad/xusb_report.h"

namespace ldv::input {
namespace {

// Records the calls the controller makes, in order.
class CallLog final : public GamepadBackend {
 public:
  explicit CallLog(std::shared_ptr<std::vector<std::string>> calls) : calls_(std::move(calls)) {}
  void reset() override { calls_->push_back("reset"); }
  void set_right_stick_float(double x, double y) override { add("right", x, y); }
  void set_left_stick_float(double x, double y) override { add("left", x, y); }
  void press_button(int index) override { calls_->push_back("press " + std::to_string(index)); }
  void release_button(int index) override {
    calls_->push_back("release " + std::to_string(index));
  }
  void flush() override { calls_->push_back("flush"); }
  std::string name() const override { return "log"; }

 private:
  void add(const char* stick, double x, double y) {
    calls_->push_back(std::string(stick) + " " + std::to_string(x) + " " + std::to_string(y));
  }
  std::shared_ptr<std::vector<std::string>> calls_;
};

class Controller : public ::testing::Test {
 protected:
  std::shared_ptr<std::vector<std::string>> calls_ = std::make_shared<std::vector<std::string>>();
  GamepadController controller_{[this] { return std::make_unique<CallLog>(calls_); }};
};

TEST(GamepadControllerCreation, NoBackendGivesTheExplainingError) {
  try {
    GamepadController controller([] { return std::unique_ptr<GamepadBackend>(); });
    FAIL() << "expected RuntimeError";
  } catch (const RuntimeError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Virtual gamepad simulation failed to initialize.", 0), 0u) << text;
    EXPECT_NE(text.find("/dev/uinput"), std::string::npos);
    EXPECT_NE(text.find("ViGEm"), std::string::npos);
  }
}

TEST_F(Controller, StickSettersClampWithoutFlushing) {
  controller_.set_left_stick(2.0, -7.0);
  controller_.set_right_stick(0.25, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(*calls_, (std::vector<std::string>{"left 1.000000 -1.000000",
                                               "right 0.250000 0.000000"}));
}

TEST_F(Controller, StickActionPicksTheStickByRoleAndFlushes) {
  controller_.apply_stick_action(" Right", 0.5, -0.5);
  controller_.apply_stick_action("LEFT ", -3.0, 0.0);
  EXPECT_EQ(*calls_, (std::vector<std::string>{"right 0.500000 -0.500000", "flush",
                                               "left -1.000000 0.000000", "flush"}));
}

TEST_F(Controller, UnknownRoleFailsBeforeAnythingIsSent) {
  for (const char* role : {"both", "", "center"}) {
    try {
      controller_.apply_stick_action(role, 0.0, 0.0);
      ADD_FAILURE() << "expected ValueError for " << role;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unsupported stick_role '") + role + "'");
    }
  }
  EXPECT_TRUE(calls_->empty());
}

TEST_F(Controller, ButtonsResetAndFlushPassThrough) {
  controller_.press_button(14);
  controller_.release_button(2);
  controller_.reset();
  controller_.flush();
  EXPECT_EQ(*calls_, (std::vector<std::string>{"press 14", "release 2", "reset", "flush"}));
  EXPECT_EQ(controller_.backend().name(), "log");
}

// The Windows pad's report, built the same way on every platform.
TEST(XusbReport, ButtonBitsFollowTheRecordedNumbering) {
  using namespace xusb;
  const std::uint16_t expected[] = {
      XUSB_GAMEPAD_A,          XUSB_GAMEPAD_B,           XUSB_GAMEPAD_X,
      XUSB_GAMEPAD_Y,          XUSB_GAMEPAD_LEFT_SHOULDER, XUSB_GAMEPAD_RIGHT_SHOULDER,
      XUSB_GAMEPAD_BACK,       XUSB_GAMEPAD_START,       XUSB_GAMEPAD_LEFT_THUMB,
      XUSB_GAMEPAD_RIGHT_THUMB, XUSB_GAMEPAD_DPAD_UP,    XUSB_GAMEPAD_DPAD_DOWN,
      XUSB_GAMEPAD_DPAD_LEFT,  XUSB_GAMEPAD_DPAD_RIGHT};
  for (int index = 0; index < 14; ++index) EXPECT_EQ(button_bit(index), expected[index]) << index;
  EXPECT_EQ(button_bit(14), std::nullopt);
  EXPECT_EQ(XUSB_GAMEPAD_A, 0x1000);
  EXPECT_EQ(XUSB_GAMEPAD_DPAD_UP, 0x0001);
}

TEST(XusbReport, StateSetsAndClearsBitsAndThumbs) {
  xusb::PadState pad;
  pad.set_button(0, true);
  pad.set_button(7, true);
  pad.set_button(14, true);  // outside the table: nothing
  pad.set_button(-1, true);
  EXPECT_EQ(pad.report().buttons, xusb::XUSB_GAMEPAD_A | xusb::XUSB_GAMEPAD_START);
  pad.set_button(0, false);
  EXPECT_EQ(pad.report().buttons, xusb::XUSB_GAMEPAD_START);
  pad.set_left_thumb(1.0, -0.5);
  pad.set_right_thumb(-2.0, 0.25);
  EXPECT_EQ(pad.report().thumb_lx, 32767);
  EXPECT_EQ(pad.report().thumb_ly, -16384);  // passed unchanged, not inverted
  EXPECT_EQ(pad.report().thumb_rx, -32767);
  EXPECT_EQ(pad.report().thumb_ry, 8192);
  pad.reset();
  EXPECT_EQ(pad.report(), xusb::Report{});
}

}  // namespace
}  // namespace ldv::input
