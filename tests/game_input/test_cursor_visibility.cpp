#include <gtest/gtest.h>

#include "game_input/cursor_visibility.h"

namespace ldv::input {
namespace {

TEST(CursorVisibility, WindowsFlags) {
  const struct {
    bool ok;
    std::uint32_t flags;
    CursorVisibility expected;
  } cases[] = {
      {true, 1, CursorVisibility::visible},
      {true, 3, CursorVisibility::hidden},  // suppressed wins over showing
      {true, 2, CursorVisibility::hidden},
      {true, 0, CursorVisibility::hidden},
      {false, 1, CursorVisibility::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cursor_visibility_from_windows_flags(c.ok, c.flags), c.expected)
        << c.ok << " flags " << c.flags;
  }
}

TEST(CursorVisibility, Names) {
  EXPECT_EQ(to_string(CursorVisibility::visible), "visible");
  EXPECT_EQ(to_string(CursorVisibility::hidden), "hidden");
  EXPECT_EQ(to_string(CursorVisibility::unknown), "unknown");
}

TEST(CursorVisibility, LinuxAlwaysAnswersUnknown) {
#ifndef __linux__
  GTEST_SKIP() << "Linux answer only";
#endif
  EXPECT_EQ(is_system_cursor_visible(), CursorVisibility::unknown);
}

}  // namespace
}  // namespace ldv::input
