#include "models/v1/features/preprocess.h"

#include <ATen/ops/empty.h>

#include <cmath>

#include "common/errors.h"
#include "common/text.h"

namespace ldv::models::v1 {
namespace {

std::array<float, 3> three_floats(const Json& value, const char* key, bool positive) {
  if (!value.is_array() || value.size() != 3) {
    throw ValueError(std::string("config.json: '") + key + "' must be a list of 3 numbers, got " + value.dump() + ".");
  }
  std::array<float, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!value[i].is_number() || (positive && value[i].get<double>() <= 0.0)) {
      throw ValueError(std::string("config.json: '") + key + "' must hold " + (positive ? "positive " : "") +
                       "numbers, got " + value.dump() + ".");
    }
    out[i] = static_cast<float>(value[i].get<double>());
  }
  return out;
}

image::Filter filter_from_name(const Json& value) {
  const std::string name = value.is_string() ? to_lower(trim(value.get<std::string>())) : std::string();
  if (name == "bicubic") return image::Filter::Bicubic;
  if (name == "bilinear") return image::Filter::Bilinear;
  if (name == "lanczos") return image::Filter::Lanczos;
  throw ValueError("config.json: unsupported interpolation " + value.dump() + " (bicubic, bilinear or lanczos).");
}

}  // namespace

PreprocessConfig preprocess_config_from_json(const Json& config) {
  if (!config.is_object()) throw ValueError("config.json of the visual feature model is not a JSON object.");
  const Json* section = &config;
  if (auto found = config.find("pretrained_cfg"); found != config.end() && found->is_object()) section = &*found;
  PreprocessConfig out;
  for (const Json* source : {&config, section}) {  // pretrained_cfg wins over the top level
    if (auto v = source->find("mean"); v != source->end()) out.mean = three_floats(*v, "mean", false);
    if (auto v = source->find("std"); v != source->end()) out.stddev = three_floats(*v, "std", true);
    if (auto v = source->find("interpolation"); v != source->end()) out.interpolation = filter_from_name(*v);
  }
  return out;
}

PreprocessConfig read_preprocess_config(const std::filesystem::path& config_json) {
  return preprocess_config_from_json(read_json_file(config_json));
}

std::pair<int, int> shorter_side_resize(int width, int height, int size) {
  // int(size * long / short), as the reference transform computes it (true division, truncated).
  const bool wide = width > height;
  const int shorter = wide ? height : width, longer = wide ? width : height;
  const int scaled = static_cast<int>(static_cast<double>(static_cast<long long>(size) * longer) / shorter);
  return wide ? std::pair{scaled, size} : std::pair{size, scaled};
}

at::Tensor preprocess_image(const image::Image& source, const PreprocessConfig& config) {
  if (source.empty()) throw ValueError("Cannot compute visual features of an empty image.");
  const int size = config.image_size;
  image::Image rgb = source.mode() == image::PixelMode::Rgb ? source : image::to_rgb(source);
  const auto [resized_w, resized_h] = shorter_side_resize(rgb.width(), rgb.height(), size);
  if (resized_w != rgb.width() || resized_h != rgb.height()) {
    rgb = image::resize(rgb, resized_w, resized_h, config.interpolation);
  }
  // Centre crop offsets rounded half to even, like the reference transform.
  const int top = static_cast<int>(std::nearbyint((resized_h - size) / 2.0));
  const int left = static_cast<int>(std::nearbyint((resized_w - size) / 2.0));

  at::Tensor out = at::empty({3, size, size}, at::TensorOptions().dtype(at::kFloat));
  float* planes = out.data_ptr<float>();
  const std::size_t plane = static_cast<std::size_t>(size) * size;
  for (int y = 0; y < size; ++y) {
    const std::uint8_t* row = rgb.pixel(left, top + y);
    for (int x = 0; x < size; ++x) {
      for (int c = 0; c < 3; ++c) {
        const float value = static_cast<float>(row[3 * x + c]) / 255.0f;
        planes[c * plane + static_cast<std::size_t>(y) * size + x] = (value - config.mean[c]) / config.stddev[c];
      }
    }
  }
  return out;
}

}  // namespace ldv::models::v1
