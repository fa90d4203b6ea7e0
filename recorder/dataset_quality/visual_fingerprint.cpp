#include "recorder/dataset_quality/visual_fingerprint.h"

#include <cmath>

#include "recorder/image/resample.h"

namespace ldv::recorder::quality {

VisualFingerprint compute_visual_fingerprint(const image::Image& frame, int size) {
  const image::Image thumbnail = image::resize(image::to_gray(frame), size, size, image::Filter::Bicubic);
  VisualFingerprint values;
  values.reserve(thumbnail.byte_size());
  for (std::uint8_t v : thumbnail.bytes()) values.push_back(static_cast<double>(v) / 255.0);
  return values;
}

double visual_distance(const std::optional<VisualFingerprint>& a, const std::optional<VisualFingerprint>& b) {
  if (!a || !b || a->empty() || a->size() != b->size()) return 0.0;
  double total = 0.0;
  for (std::size_t i = 0; i < a->size(); ++i) total += std::fabs((*a)[i] - (*b)[i]);
  return total / static_cast<double>(a->size());
}

}  // namespace ldv::recorder::quality
