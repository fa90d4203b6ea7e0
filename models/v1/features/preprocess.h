#pragma once
// Turning one RGB image into the backbone's input: the backbone's own evaluation preprocessing
// at 224 x 224 with a crop fraction of 1.0 (shorter side resized to 224 with the published
// interpolation, centre crop, [0, 1] floats, per-channel normalisation).
#include <array>
#include <filesystem>

#include <ATen/core/Tensor.h>

#include "common/json.h"
#include "recorder/image/image.h"
#include "recorder/image/resample.h"

namespace ldv::models::v1 {

struct PreprocessConfig {
  std::array<float, 3> mean{0.485f, 0.456f, 0.406f};
  std::array<float, 3> stddev{0.229f, 0.224f, 0.225f};
  image::Filter interpolation = image::Filter::Bicubic;
  int image_size = 224;
};

// Reads mean, std and interpolation from the repository's config.json ("pretrained_cfg", else
// the top level); absent values keep the defaults above. Malformed values are a ValueError.
PreprocessConfig preprocess_config_from_json(const Json& config);
PreprocessConfig read_preprocess_config(const std::filesystem::path& config_json);

// The resize target for a width x height image whose shorter side becomes `size`.
std::pair<int, int> shorter_side_resize(int width, int height, int size);

// One image -> float32 [3, size, size] (RGB planes, rows top first) on the CPU.
at::Tensor preprocess_image(const image::Image& image, const PreprocessConfig& config);

}  // namespace ldv::models::v1
