#include "models/v1/features/feature_file.h"

#include <ATen/ATen.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/stack.h>

#include <iostream>
#include <vector>

#include "common/errors.h"
#include "common/fs.h"
#include "models/io/archive.h"
#include "models/v1/features/feature_constants.h"
#include "models/v1/features/frozen_feature_extractor.h"
#include "recorder/image/codec.h"
#include "recorder/metadata.h"

namespace ldv::models::v1 {
namespace fs = std::filesystem;
namespace {

std::string dataset_name(const fs::path& dataset_dir) {
  fs::path normal = dataset_dir.lexically_normal();
  if (normal.filename().empty()) normal = normal.parent_path();
  return normal.filename().string();
}

c10::Device parse_device(const std::string& text) {
  try {
    return c10::Device(text);
  } catch (const std::exception&) {
    throw ValueError("Unknown device '" + text + "'.");
  }
}

}  // namespace

Json expected_feature_meta(std::optional<std::int64_t> num_samples) {
  Json meta = Json::object();
  meta["feature_model"] = std::string(FEATURE_MODEL_NAME);
  meta["feature_dim"] = FEATURE_DIM;
  meta["image_size"] = FEATURE_IMAGE_SIZE;
  meta["pretrained"] = true;
  meta["feature_layout"] = std::string(FEATURE_LAYOUT);
  meta["feature_map_channels"] = FEATURE_MAP_CHANNELS;
  meta["spatial_pool_size"] = Json::array({SPATIAL_POOL_SIZE, SPATIAL_POOL_SIZE});
  meta["preserve_full_frame"] = true;
  if (num_samples) meta["num_samples"] = *num_samples;
  return meta;
}

bool feature_file_is_current(const fs::path& dataset_dir, std::optional<std::int64_t> expected_samples) {
  std::error_code code;
  if (!fs::exists(dataset_dir / FEATURES_FILENAME, code) || !fs::exists(dataset_dir / FEATURES_META_FILENAME, code)) {
    return false;
  }
  Json meta;
  try {
    meta = read_json_file(dataset_dir / FEATURES_META_FILENAME);
  } catch (const std::exception&) {
    return false;
  }
  if (!meta.is_object()) return false;
  const Json expected = expected_feature_meta(expected_samples);
  for (const auto& [key, value] : expected.items()) {
    auto found = meta.find(key);
    if (found == meta.end() || *found != value) return false;
  }
  return true;
}

Json load_metadata(const fs::path& dataset_dir) {
  Json samples = read_json_file(dataset_dir / "metadata.json");
  if (!samples.is_array()) throw ValueError("Expected metadata.json to contain a list of samples.");
  return samples;
}

std::int64_t build_feature_file(const fs::path& dataset_dir, const BuildFeatureFileOptions& options) {
  const StatusCallback report = options.status ? options.status : StatusCallback([](const std::string& line) {
    std::cout << line << std::endl;
  });
  if (options.batch_size <= 0) {
    throw ValueError("batch_size must be positive, got " + std::to_string(options.batch_size) + ".");
  }
  const Json samples = load_metadata(dataset_dir);
  const std::string name = dataset_name(dataset_dir);
  const c10::Device device = parse_device(options.device);

  report("Loading " + std::string(FEATURE_MODEL_NAME) + " feature extractor for " + name + ".");
  FrozenFeatureExtractor extractor(report);
  extractor.to(device);

  const auto total = static_cast<std::int64_t>(samples.size());
  at::Tensor features = at::empty({0, FEATURE_DIM}, at::TensorOptions().dtype(at::kFloat));
  for (std::int64_t start = 0; start < total; start += options.batch_size) {
    const std::int64_t count = std::min<std::int64_t>(options.batch_size, total - start);
    at::Tensor batch_features;
    {
      std::vector<at::Tensor> inputs;
      inputs.reserve(static_cast<std::size_t>(count));
      for (std::int64_t i = start; i < start + count; ++i) {
        const Json& sample = samples[static_cast<std::size_t>(i)];
        auto image_field = sample.is_object() ? sample.find("image") : sample.end();
        if (!sample.is_object() || image_field == sample.end() || !image_field->is_string()) {
          throw LookupError("Sample " + std::to_string(i) + " of metadata.json in " + name + " has no 'image' field.");
        }
        const std::string relative = image_field->get<std::string>();
        const image::Image frame = image::load_image(recorder::frame_file_path(dataset_dir, relative));
        inputs.push_back(extractor.transforms(frame));
      }
      batch_features = extractor(at::stack(inputs).to(device)).to(at::kCPU);
    }
    if (start == 0) features = at::empty({total, FEATURE_DIM}, batch_features.options());
    features.narrow(0, start, count).copy_(batch_features);
    if (options.progress) options.progress(start + count, total, dataset_dir);
  }

  io::save_archive(dataset_dir / FEATURES_FILENAME, io::ArchiveValue(features));
  write_file_atomic(dataset_dir / FEATURES_META_FILENAME, dump_json(expected_feature_meta(total), JsonFormat{2, ",", ": "}));
  report("Saved " + std::string(FEATURES_FILENAME) + " for " + name + ".");
  return total;
}

void copy_feature_rows(const fs::path& source, const fs::path& target, const std::vector<std::int64_t>& rows) {
  const io::ArchiveValue value = io::load_archive(source);
  if (!value.is_tensor() || value.as_tensor().dim() != 2) {
    throw ValueError("Expected " + path_text(source) + " to hold a 2-D feature tensor.");
  }
  const at::Tensor& features = value.as_tensor();
  const std::int64_t count = features.size(0);
  for (const std::int64_t row : rows) {
    if (row < 0 || row >= count) {
      throw ValueError("Feature row " + std::to_string(row) + " is outside " + path_text(source) + " (" +
                       std::to_string(count) + " rows).");
    }
  }
  const at::Tensor index = at::tensor(rows, at::kLong);
  io::save_archive(target, io::ArchiveValue(features.index_select(0, index).contiguous()));
}

}  // namespace ldv::models::v1
