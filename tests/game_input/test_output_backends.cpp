#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "game_input/native/output_backends.h"
#include "game_input/native/quartz_relative_mouse.h"
#include "game_input/native/send_input_mouse.h"

namespace ldv::input {
namespace send_input {
// Found by argument lookup when a comparison of records fails.
std::ostream& operator<<(std::ostream& out, const MouseRecord& r) {
  return out << "{dx " << r.dx << ", dy " << r.dy << ", data 0x" << std::hex << r.mouse_data
             << ", flags 0x" << r.flags << std::dec << "}";
}
}  // namespace send_input

namespace {

TEST(OutputBackendBuilders, LinuxHasNoNativeInjector) {
#ifndef __linux__
  GTEST_SKIP() << "Linux answer only";
#endif
  EXPECT_EQ(build_keyboard_backend(), nullptr);
  EXPECT_EQ(build_relative_mouse_backend(), nullptr);
}

// ---- Windows SendInput records -------------------------------------------------------------

using send_input::MouseRecord;

class SendInputMouse : public ::testing::Test {
 protected:
  std::vector<MouseRecord> sent_;
  send_input::SendInputMouseBackend mouse_{[this](const MouseRecord& r) { sent_.push_back(r); }};
};

TEST_F(SendInputMouse, ScrollSendsHorizontalThenVerticalWheel) {
  mouse_.scroll(2, -1);
  EXPECT_EQ(sent_, (std::vector<MouseRecord>{{0, 0, 240, send_input::FLAG_HWHEEL},
                                             {0, 0, 0xFFFFFF88u, send_input::FLAG_WHEEL}}));
  sent_.clear();
  mouse_.scroll(0, 3);
  mouse_.scroll(0, 0);
  EXPECT_EQ(sent_, (std::vector<MouseRecord>{{0, 0, 360, send_input::FLAG_WHEEL}}));
}

TEST_F(SendInputMouse, MoveIsOneRelativeRecordAndZeroIsNothing) {
  mouse_.move(0, 0, {"left"});
  EXPECT_TRUE(sent_.empty());
  mouse_.move(-3, 7, {"left"});  // held buttons do not change the record
  EXPECT_EQ(sent_, (std::vector<MouseRecord>{{-3, 7, 0, send_input::FLAG_MOVE}}));
}

TEST_F(SendInputMouse, ButtonsAndClicks) {
  mouse_.press("left");
  mouse_.release("right");
  mouse_.click("middle", 2);
  mouse_.click("left", -1);
  using namespace send_input;
  EXPECT_EQ(sent_, (std::vector<MouseRecord>{{0, 0, 0, FLAG_LEFTDOWN},
                                             {0, 0, 0, FLAG_RIGHTUP},
                                             {0, 0, 0, FLAG_MIDDLEDOWN},
                                             {0, 0, 0, FLAG_MIDDLEUP},
                                             {0, 0, 0, FLAG_MIDDLEDOWN},
                                             {0, 0, 0, FLAG_MIDDLEUP}}));
}

TEST_F(SendInputMouse, UnknownButtonFailsBeforeSending) {
  for (const char* button : {"x1", "Left", ""}) {
    try {
      mouse_.press(button);
      ADD_FAILURE() << "expected ValueError for " << button;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unsupported mouse button: ") + button);
    }
  }
  EXPECT_THROW(mouse_.click("x2", 1), ValueError);
  EXPECT_TRUE(sent_.empty());
}

// ---- macOS relative mouse over a recording Quartz layer ------------------------------------

class QuartzLog final : public quartz::QuartzMouseApi {
 public:
  QuartzLog(std::shared_ptr<std::vector<std::string>> calls,
            std::shared_ptr<std::optional<quartz::Point>> location)
      : calls_(std::move(calls)), location_(std::move(location)) {}

  quartz::Point display_center() override { return {640, 360}; }
  std::optional<quartz::Point> current_location() override { return *location_; }
  void associate_mouse_and_cursor(bool associated) override {
    calls_->push_back(associated ? "couple" : "decouple");
  }
  void hide_cursor() override { calls_->push_back("hide"); }
  void show_cursor() override { calls_->push_back("show"); }
  void warp_cursor(quartz::Point p) override { calls_->push_back("warp " + point(p)); }
  void post_mouse_event(const quartz::MouseEventPlan& plan, quartz::Point where,
                        std::optional<std::pair<int, int>> delta) override {
    std::ostringstream text;
    text << "mouse type " << plan.event_type << " button " << plan.button << " at " << point(where);
    if (delta) text << " delta " << delta->first << "," << delta->second;
    calls_->push_back(text.str());
  }
  void post_scroll_event(int wheel1, int wheel2) override {
    calls_->push_back("scroll " + std::to_string(wheel1) + "," + std::to_string(wheel2));
  }

 private:
  static std::string point(quartz::Point p) {
    std::ostringstream text;
    text << p.x << "," << p.y;
    return text.str();
  }
  std::shared_ptr<std::vector<std::string>> calls_;
  std::shared_ptr<std::optional<quartz::Point>> location_;
};

class QuartzMouse : public ::testing::Test {
 protected:
  std::vector<std::string> take() { return std::exchange(*calls_, {}); }

  std::shared_ptr<std::vector<std::string>> calls_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::optional<quartz::Point>> location_ =
      std::make_shared<std::optional<quartz::Point>>(quartz::Point{100, 50});
  quartz::QuartzRelativeMouse mouse_{std::make_unique<QuartzLog>(calls_, location_)};
};

TEST_F(QuartzMouse, ZeroMoveNeitherHidesNorPosts) {
  mouse_.move(0, 0, {"left"});
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(mouse_.is_prepared());
}

TEST_F(QuartzMouse, FirstMovePinsThePointerThenEveryMoveWarpsBack) {
  mouse_.move(5, -3, {});
  EXPECT_EQ(take(), (std::vector<std::string>{"decouple", "hide", "warp 640,360",
                                              "mouse type 5 button 2 at 640,360 delta 5,-3",
                                              "warp 640,360"}));
  mouse_.move(1, 1, {"left", "right"});
  EXPECT_EQ(take(), (std::vector<std::string>{"mouse type 6 button 0 at 640,360 delta 1,1",
                                              "warp 640,360"}));
}

TEST(QuartzPlans, MotionTypeFollowsHeldButtons) {
  using namespace quartz;
  const struct {
    std::vector<std::string> held;
    MouseEventPlan plan;
  } cases[] = {
      {{}, {EVENT_MOUSE_MOVED, MOUSE_BUTTON_CENTER}},
      {{"left"}, {EVENT_LEFT_MOUSE_DRAGGED, MOUSE_BUTTON_LEFT}},
      {{"left", "middle"}, {EVENT_LEFT_MOUSE_DRAGGED, MOUSE_BUTTON_LEFT}},
      {{"middle", "right"}, {EVENT_RIGHT_MOUSE_DRAGGED, MOUSE_BUTTON_RIGHT}},
      {{"middle"}, {EVENT_OTHER_MOUSE_DRAGGED, MOUSE_BUTTON_CENTER}},
      {{"x1"}, {EVENT_OTHER_MOUSE_DRAGGED, MOUSE_BUTTON_CENTER}},
  };
  for (const auto& c : cases) {
    const MouseEventPlan plan = plan_motion(c.held);
    EXPECT_EQ(plan.event_type, c.plan.event_type) << c.held.size();
    EXPECT_EQ(plan.button, c.plan.button) << c.held.size();
  }
  EXPECT_EQ(EVENT_LEFT_MOUSE_DRAGGED, 6);
  EXPECT_EQ(EVENT_OTHER_MOUSE_DRAGGED, 27);
}

TEST_F(QuartzMouse, ButtonsPostWherePointerIsWithoutPinningIt) {
  mouse_.press("x1");
  mouse_.release("right");
  *location_ = std::nullopt;  // no event to read the position from: the display centre
  mouse_.click("left", 1);
  mouse_.click("left", 0);
  EXPECT_EQ(take(), (std::vector<std::string>{"mouse type 25 button 2 at 100,50",
                                              "mouse type 4 button 1 at 100,50",
                                              "mouse type 1 button 0 at 640,360",
                                              "mouse type 2 button 0 at 640,360"}));
  EXPECT_FALSE(mouse_.is_prepared());
}

TEST_F(QuartzMouse, ScrollPutsVerticalOnTheFirstWheel) {
  mouse_.scroll(0, 0);
  mouse_.scroll(2, -1);
  EXPECT_EQ(take(), (std::vector<std::string>{"scroll -1,2"}));
}

TEST_F(QuartzMouse, CleanupGivesThePointerBackOnce) {
  mouse_.cleanup();
  EXPECT_TRUE(take().empty());  // never pinned: nothing to undo
  mouse_.move(1, 0, {});
  take();
  mouse_.cleanup();
  EXPECT_EQ(take(), (std::vector<std::string>{"couple", "show"}));
  mouse_.cleanup();
  EXPECT_TRUE(take().empty());
  mouse_.move(0, 2, {});  // the next move pins it again
  EXPECT_EQ(take().front(), "decouple");
  EXPECT_TRUE(mouse_.is_prepared());
}

}  // namespace
}  // namespace ldv::input
