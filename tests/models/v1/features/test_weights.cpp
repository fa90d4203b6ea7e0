#include "tests/models/v1/features/test_weights.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "common/json.h"

namespace ldv::models::v1::testing {

std::uint64_t seeded_u64(std::uint64_t seed, std::uint64_t stream, std::uint64_t index) {
  std::uint64_t z = seed + (stream + 1) * 0xD1B54A32D192ED03ULL + (index + 1) * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

float seeded_uniform(std::uint64_t seed, std::uint64_t stream, std::uint64_t index, int exponent, float offset) {
  const auto centred = static_cast<std::int64_t>(seeded_u64(seed, stream, index) >> 40) - (std::int64_t{1} << 23);
  const float scaled = static_cast<float>(centred) * std::ldexp(1.0f, exponent - 23);  // exact
  return scaled + offset;
}

std::vector<WeightSpec> weight_specs() {
  const std::int64_t d = 384, mlp = 1536;
  std::vector<WeightSpec> specs{
      {"cls_token", {1, 1, d}, 0, 0.0f},
      {"reg_token", {1, 4, d}, 0, 0.0f},
      {"patch_embed.proj.weight", {d, 3, 16, 16}, -4, 0.0f},
      {"patch_embed.proj.bias", {d}, -4, 0.0f},
  };
  for (int n = 0; n < 12; ++n) {
    const std::string p = "blocks." + std::to_string(n) + ".";
    specs.insert(specs.end(), {
                                  {p + "norm1.weight", {d}, -2, 1.0f},
                                  {p + "norm1.bias", {d}, -3, 0.0f},
                                  {p + "attn.qkv.weight", {3 * d, d}, -3, 0.0f},
                                  {p + "attn.proj.weight", {d, d}, -4, 0.0f},
                                  {p + "attn.proj.bias", {d}, -4, 0.0f},
                                  {p + "gamma_1", {d}, -1, 0.0f},
                                  {p + "norm2.weight", {d}, -2, 1.0f},
                                  {p + "norm2.bias", {d}, -3, 0.0f},
                                  {p + "mlp.fc1.weight", {mlp, d}, -4, 0.0f},
                                  {p + "mlp.fc1.bias", {mlp}, -4, 0.0f},
                                  {p + "mlp.fc2.weight", {d, mlp}, -5, 0.0f},
                                  {p + "mlp.fc2.bias", {d}, -4, 0.0f},
                                  {p + "gamma_2", {d}, -1, 0.0f},
                              });
  }
  specs.push_back({"norm.weight", {d}, -2, 1.0f});
  specs.push_back({"norm.bias", {d}, -3, 0.0f});
  return specs;
}

void write_safetensors(const std::filesystem::path& path, const std::vector<TensorEntry>& tensors) {
  Json header = Json::object();
  header["__metadata__"] = Json{{"format", "pt"}};
  std::uint64_t offset = 0;
  for (const auto& tensor : tensors) {
    header[tensor.name] = Json{{"dtype", tensor.dtype},
                               {"shape", tensor.shape},
                               {"data_offsets", Json::array({offset, offset + tensor.bytes.size()})}};
    offset += tensor.bytes.size();
  }
  std::string text = header.dump();
  while ((8 + text.size()) % 8 != 0) text += ' ';
  std::ofstream out(path, std::ios::binary);
  std::uint64_t length = text.size();
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>((length >> (8 * i)) & 0xFF));
  out << text;
  for (const auto& tensor : tensors) out.write(tensor.bytes.data(), static_cast<std::streamsize>(tensor.bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<TensorEntry> seeded_tensor_entries(std::uint64_t seed) {
  std::vector<TensorEntry> tensors;
  const auto specs = weight_specs();
  for (std::size_t stream = 0; stream < specs.size(); ++stream) {
    const WeightSpec& spec = specs[stream];
    std::uint64_t count = 1;
    for (auto dim : spec.shape) count *= static_cast<std::uint64_t>(dim);
    std::string bytes(count * sizeof(float), '\0');
    auto* values = reinterpret_cast<float*>(bytes.data());
    for (std::uint64_t i = 0; i < count; ++i) values[i] = seeded_uniform(seed, stream, i, spec.exponent, spec.offset);
    tensors.push_back({spec.name, "F32", spec.shape, std::move(bytes)});
  }
  return tensors;
}

void write_seeded_weights(const std::filesystem::path& path, std::uint64_t seed,
                          const std::function<void(std::vector<TensorEntry>&)>& edit) {
  std::vector<TensorEntry> tensors = seeded_tensor_entries(seed);
  if (edit) edit(tensors);
  write_safetensors(path, tensors);
}

image::Image seeded_image(std::uint64_t seed, int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(seeded_u64(seed, IMAGE_STREAM, i) >> 56);
  return image::Image(width, height, image::PixelMode::Rgb, std::move(pixels));
}

std::vector<float> seeded_input(std::uint64_t seed, int height, int width) {
  std::vector<float> values(static_cast<std::size_t>(3) * height * width);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = seeded_uniform(seed, TENSOR_STREAM, i, 1, 0.0f);
  return values;
}

}  // namespace ldv::models::v1::testing
