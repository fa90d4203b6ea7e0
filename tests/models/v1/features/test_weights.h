#pragma once
// Seeded stand-ins for the backbone's published weights and for test inputs. The generator is a
// SplitMix64 finaliser over (seed, stream, element index); reference_vit.py implements the same
// rule, so the checked-in fixture it wrote holds the exact answers for these weights.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "recorder/image/image.h"

namespace ldv::models::v1::testing {

inline constexpr std::uint64_t IMAGE_STREAM = 1000;
inline constexpr std::uint64_t TENSOR_STREAM = 1001;

std::uint64_t seeded_u64(std::uint64_t seed, std::uint64_t stream, std::uint64_t index);
// float32(u24 - 2^23) * 2^(exponent - 23) + offset, in float32, for element `index` of `stream`.
float seeded_uniform(std::uint64_t seed, std::uint64_t stream, std::uint64_t index, int exponent, float offset);

struct WeightSpec {
  std::string name;
  std::vector<std::int64_t> shape;
  int exponent;
  float offset;
};
// Every weight in stream order (the stream id of a weight is its position here).
std::vector<WeightSpec> weight_specs();

struct TensorEntry {
  std::string name;
  std::string dtype;
  std::vector<std::int64_t> shape;
  std::string bytes;
};
// Writes a safetensors file (header padded with spaces to 8 bytes, "__metadata__" first).
void write_safetensors(const std::filesystem::path& path, const std::vector<TensorEntry>& tensors);

// The full seeded ViT-S/16 weight set as safetensors entries, in stream order.
std::vector<TensorEntry> seeded_tensor_entries(std::uint64_t seed);
// Writes seeded_tensor_entries; `edit` may change the list before it is written.
void write_seeded_weights(const std::filesystem::path& path, std::uint64_t seed,
                          const std::function<void(std::vector<TensorEntry>&)>& edit = {});

// A seeded RGB image: byte i (row-major, R G B) = top byte of seeded_u64(seed, IMAGE_STREAM, i).
image::Image seeded_image(std::uint64_t seed, int width, int height);
// A seeded float input [3 * height * width] (exponent 1: values in [-2, 2)).
std::vector<float> seeded_input(std::uint64_t seed, int height, int width);

}  // namespace ldv::models::v1::testing
