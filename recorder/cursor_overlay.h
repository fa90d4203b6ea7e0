#pragma once
// The cursor marker that recorded and live frames carry: where the system pointer is inside the
// game window, drawn on the already resized frame so the policy can see it.
#include <optional>

#include "recorder/image/image.h"
#include "recorder/window_utils.h"

namespace ldv::recorder {

constexpr int CURSOR_RADIUS = 6;
constexpr image::Color CURSOR_OUTLINE_COLOR{0, 0, 0};
constexpr image::Color CURSOR_FILL_COLOR{255, 255, 255};
constexpr image::Color CURSOR_DOT_COLOR{255, 64, 64};
constexpr int CURSOR_OUTLINE_WIDTH = 2;

// A pointer position in screen coordinates.
struct ScreenPoint {
  int x = 0;
  int y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// A position inside a window, each axis in [0, 1].
struct NormalizedPoint {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const NormalizedPoint&, const NormalizedPoint&) = default;
};

// The global pointer position, or nothing when it cannot be read.
std::optional<ScreenPoint> get_system_cursor_position();

// ((x - left) / width, (y - top) / height); nothing when the position is missing, the bounds are
// empty, or either coordinate falls outside [0, 1] (both ends included).
std::optional<NormalizedPoint> map_cursor_to_window(std::optional<ScreenPoint> position, const WindowBounds& bounds);

// Draws the marker centred at (round(x * (width - 1)), round(y * (height - 1))), ties to even: a
// white disc in the 13 x 13 box around the centre with a 2-pixel black outline, then a
// (255, 64, 64) dot in the 7 x 7 box. Clipped at the image edges. An image that is not RGB is
// converted to RGB first (the caller's image is replaced by the converted one).
void draw_cursor_marker(image::Image& image, NormalizedPoint position);

}  // namespace ldv::recorder
