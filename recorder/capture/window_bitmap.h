#pragma once
// Turning a window bitmap handed out by the system (CoreGraphics on macOS) into an RGB image.
#include <cstddef>
#include <cstdint>

#include "recorder/image/image.h"

namespace ldv::recorder {

// `data` holds `height` rows of `bytes_per_row` bytes; rows may carry padding after
// width * bytes-per-pixel bytes, which is dropped. Bytes per pixel = ceil(bits_per_pixel / 8).
// 4 bytes per pixel are B, G, R, A and are composited over black (each colour * A / 255, rounded);
// 3 bytes per pixel are R, G, B. RuntimeError "Captured CGImage has empty dimensions." for a
// zero size, "Failed to read CGImage pixel buffer." when `data` is missing or shorter than the
// layout needs, and "Unsupported CGImage bit depth: {bits} bpp ({bytes} bytes per pixel)." for
// any other depth.
image::Image rgb_from_window_bitmap(const std::uint8_t* data, std::size_t size, int width, int height,
                                    std::size_t bytes_per_row, int bits_per_pixel);

}  // namespace ldv::recorder
