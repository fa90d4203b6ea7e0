#pragma once
// Reading the output of `wmctrl -lpG`: one line per managed window,
//   <id> <desktop> <pid> <x> <y> <width> <height> <client host> <title...>
// The title is the rest of the line and may contain any characters, runs of spaces included.
#include <string_view>
#include <vector>

#include "recorder/window_utils.h"

namespace ldv::recorder {

// Windows with a positive size and a non-empty (trimmed) title, in output order. A window on
// desktop "-1" counts as not visible (and minimised) and is left out unless `include_hidden`.
// Lines with fewer than nine fields or non-numeric geometry are skipped.
std::vector<WindowInfo> parse_wmctrl_windows(std::string_view output, bool include_hidden);

}  // namespace ldv::recorder
