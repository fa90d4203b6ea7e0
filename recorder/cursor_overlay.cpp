#include "recorder/cursor_overlay.h"

#include <algorithm>
#include <cmath>

#include "recorder/capture/platform.h"
#include "recorder/image/draw.h"

namespace ldv::recorder {

std::optional<ScreenPoint> get_system_cursor_position() {
  try {
    return platform::cursor_position();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<NormalizedPoint> map_cursor_to_window(std::optional<ScreenPoint> position, const WindowBounds& bounds) {
  if (!position || bounds.width <= 0 || bounds.height <= 0) return std::nullopt;
  const double nx = static_cast<double>(position->x - bounds.left) / bounds.width;
  const double ny = static_cast<double>(position->y - bounds.top) / bounds.height;
  if (nx < 0.0 || nx > 1.0 || ny < 0.0 || ny > 1.0) return std::nullopt;
  return NormalizedPoint{nx, ny};
}

void draw_cursor_marker(image::Image& image, NormalizedPoint position) {
  if (image.mode() != image::PixelMode::Rgb) image = image::to_rgb(image);
  // std::nearbyint rounds half to even in the default rounding mode.
  const int px = static_cast<int>(std::nearbyint(position.x * (image.width() - 1)));
  const int py = static_cast<int>(std::nearbyint(position.y * (image.height() - 1)));
  const int r = CURSOR_RADIUS;
  image::draw_ellipse(image, px - r, py - r, px + r, py + r, CURSOR_FILL_COLOR, CURSOR_OUTLINE_COLOR,
                      CURSOR_OUTLINE_WIDTH);
  const int dot = std::max(2, r / 2);
  image::draw_ellipse(image, px - dot, py - dot, px + dot, py + dot, CURSOR_DOT_COLOR);
}

}  // namespace ldv::recorder
