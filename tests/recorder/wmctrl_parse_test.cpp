// Reading `wmctrl -lpG` output: fields, titles with spaces and odd characters, skipped lines,
// hidden windows.
#include <gtest/gtest.h>

#include <string>

#include "recorder/capture/wmctrl.h"

namespace ldv::recorder {
namespace {

// Lines as wmctrl prints them, including the padding it uses and lines that must be skipped.
const std::string SAMPLE =
    "0x00400001  0 18894  102  120  320  240  host Ludovane  Test Game: été ✓\n"
    "0x01e00003  1 0      0    0    1280 720  host Desktop — \"quoted\" & $(not a shell) \n"
    "0x02000007 -1 4242   10   20   300  200  N/A Sticky Panel\n"
    "0x02200001  0 77     5    5    0    200  host Zero Width\n"
    "0x02400001  0 78     5    5    200  200  host    \n"
    "0x02600001  0 79     5    5    200  200  host\n"
    "garbage line\n"
    "\n"
    "0x02800001  0 abc    -30  +40  640  480  N/A   Leading\tand trailing   \r\n"
    "0x02a00001  0 80     x    40   640  480  N/A Bad Geometry";

TEST(ParseWmctrl, ReadsEveryFieldOfVisibleWindows) {
  const auto windows = parse_wmctrl_windows(SAMPLE, false);
  ASSERT_EQ(windows.size(), 3u);

  const WindowInfo& game = windows[0];
  EXPECT_EQ(game.id, "0x00400001");
  EXPECT_EQ(game.title, "Ludovane  Test Game: été ✓");  // inner runs of spaces kept
  EXPECT_EQ(game.app_name, "Window");
  EXPECT_EQ(game.backend, "wmctrl");
  EXPECT_EQ(game.bounds, (WindowBounds{102, 120, 320, 240}));
  EXPECT_TRUE(game.is_visible);
  EXPECT_FALSE(game.is_minimized);
  EXPECT_EQ(game.pid, 18894);
  EXPECT_FALSE(game.layer.has_value());

  EXPECT_EQ(windows[1].title, "Desktop — \"quoted\" & $(not a shell)");
  EXPECT_FALSE(windows[1].pid.has_value()) << "pid 0 means unknown";

  EXPECT_EQ(windows[2].id, "0x02800001");
  EXPECT_EQ(windows[2].title, "Leading\tand trailing");
  EXPECT_EQ(windows[2].bounds, (WindowBounds{-30, 40, 640, 480}));
  EXPECT_FALSE(windows[2].pid.has_value()) << "a non-numeric pid is left out";
}

TEST(ParseWmctrl, DesktopMinusOneIsHiddenAndOnlyListedOnRequest) {
  const auto windows = parse_wmctrl_windows(SAMPLE, true);
  ASSERT_EQ(windows.size(), 4u);
  const WindowInfo& sticky = windows[2];
  EXPECT_EQ(sticky.title, "Sticky Panel");
  EXPECT_FALSE(sticky.is_visible);
  EXPECT_TRUE(sticky.is_minimized);
  EXPECT_EQ(sticky.describe(), "Window | Sticky Panel [300x200 @ 10,20] id=0x02000007 backend=wmctrl minimized");
}

TEST(ParseWmctrl, EmptyOutputGivesNoWindows) {
  EXPECT_TRUE(parse_wmctrl_windows("", true).empty());
  EXPECT_TRUE(parse_wmctrl_windows("\n\n", true).empty());
}

}  // namespace
}  // namespace ldv::recorder
