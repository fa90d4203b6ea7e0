#pragma once
// Resizing. This is the one resize of the program: recording, quality selection, feature
// extraction and live play all shrink frames through it, so a frame recorded today and the same
// window seen live tomorrow give the network the same pixels.
//
// Separable convolution, horizontal pass then vertical pass, each with 8-bit clamped output.
// Pixel centres sit at +0.5. When shrinking, the filter support is widened by the scale factor,
// so downscaling averages every source pixel under the output pixel (antialiased). Weights are
// normalised per output pixel and applied in 22-bit fixed point, rounded half up, then clamped
// to 0..255. Filters: bilinear (triangle, support 1), bicubic (Keys, a = -0.5, support 2),
// Lanczos (a = 3, support 3). Channels are filtered independently (alpha is not premultiplied).
#include "recorder/image/image.h"

namespace ldv::image {

enum class Filter { Bilinear, Bicubic, Lanczos };

const char* filter_name(Filter filter);  // "bilinear", "bicubic", "lanczos"

// A resized copy. Sizes must be positive and the source non-empty (ValueError). The same size
// gives an identical copy.
Image resize(const Image& image, int width, int height, Filter filter);

}  // namespace ldv::image
