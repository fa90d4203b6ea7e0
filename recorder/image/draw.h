#pragma once
// Filled shapes drawn straight into an image (no antialiasing), clipped at the image edges.
#include <optional>

#include "recorder/image/image.h"

namespace ldv::image {

// An ellipse inscribed in the box from (x0, y0) to (x1, y1), both corners included, so a box of
// (0, 0)-(12, 12) covers 13 x 13 pixels. `fill` paints the inside; `outline` then paints a ring
// `width` pixels thick along the edge (skipped when it equals `fill` or `width` is 0). A box with
// x1 < x0 or y1 < y0 draws nothing.
//
// Rasterisation: the quarter ellipse is traced on a doubled integer grid (so boxes of odd and
// even size share one path) by stepping from (a, 0) towards (0, b) and always taking the
// neighbour that least violates a^2 y^2 + b^2 x^2 = a^2 b^2; each traced row becomes one span
// per side, mirrored into the four quadrants. A ring is the span between the traced outer
// ellipse and an inner one 2 * (width - 1) half-pixels smaller.
//
// Colours: gray images take the colour's luma, RGBA images get alpha 255.
void draw_ellipse(Image& image, int x0, int y0, int x1, int y1, std::optional<Color> fill,
                  std::optional<Color> outline = std::nullopt, int width = 1);

// Sets pixels x0..x1 (inclusive) of row y, clipped to the image.
void draw_hline(Image& image, int x0, int y, int x1, Color color);

}  // namespace ldv::image
