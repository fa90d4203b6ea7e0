// The focus probe against real windows on the private X display: two test games, the focus
// handed from one to the other by the window manager's rules (XSetInputFocus, as a click would).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "recorder/capture/x11_display.h"
#include "runtime/window_focus.h"
#include "tests/support/test_game_process.h"
#include "tests/support/x_display.h"
#include "tests/support/x_input.h"

namespace ldv::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WindowFocusProbe, FollowsTheFocusBetweenWindowsAndGivesUpOnGoneOnes) {
  test::XDisplay& display = test::XDisplay::shared();
  if (!display.ok()) GTEST_SKIP() << "no test X display: " << display.error();
  // The game appends to its log: start from an empty directory so no old "ready" line is read.
  const fs::path dir = fs::path(::testing::TempDir()) / ("window_focus_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  test::TestGameOptions second_options;
  second_options.x = 500;
  second_options.title = "Other Window";
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  test::TestGameProcess first(display, dir / "first.log");
  auto second = std::make_unique<test::TestGameProcess>(display, dir / "second.log", second_options);
  ASSERT_TRUE(first.ready() && second->ready());
  test::XInput input(display.name());
  ASSERT_TRUE(input.ok());

  // The probe talks to the display the capture code is pointed at.
  recorder::set_x11_display_name(display.name());
  struct Restore {
    ~Restore() { recorder::set_x11_display_name(""); }
  } restore;
  auto first_probe = make_window_focus_probe(first.window_id());
  auto second_probe = make_window_focus_probe(second->window_id());

  input.focus(std::stoul(first.window_id(), nullptr, 16));
  EXPECT_TRUE(test::wait_until([&] { return first_probe->check() == FocusState::Focused; }, 5s));
  EXPECT_EQ(second_probe->check(), FocusState::NotFocused);

  input.focus(std::stoul(second->window_id(), nullptr, 16));
  EXPECT_TRUE(test::wait_until([&] { return first_probe->check() == FocusState::NotFocused; }, 5s));
  EXPECT_EQ(second_probe->check(), FocusState::Focused);

  // A window that closed (or never was) cannot be judged; the caller's window lookup decides.
  second.reset();
  EXPECT_TRUE(test::wait_until([&] { return second_probe->check() != FocusState::Focused; }, 5s));
  EXPECT_NE(second_probe->check(), FocusState::Focused);
  EXPECT_EQ(make_window_focus_probe("not a window id")->check(), FocusState::Unknown);
}

}  // namespace
}  // namespace ldv::runtime
