#pragma once
// A tiny grey thumbnail of a frame, compared between frames of the same action to notice that
// the picture changed although the input did not.
#include <optional>
#include <vector>

#include "recorder/image/image.h"

namespace ldv::recorder::quality {

using VisualFingerprint = std::vector<double>;

inline constexpr int VISUAL_FINGERPRINT_SIZE = 16;

// BT.601 grey, bicubic resize to size x size, row by row, each value / 255.
VisualFingerprint compute_visual_fingerprint(const image::Image& image, int size = VISUAL_FINGERPRINT_SIZE);

// Mean absolute difference; 0.0 when either is missing or empty or their lengths differ.
double visual_distance(const std::optional<VisualFingerprint>& a, const std::optional<VisualFingerprint>& b);

}  // namespace ldv::recorder::quality
