#pragma once
// Shared by the benchmarks: a random-weight backbone of the real layout (speed does not depend on
// the values), written as the Hub's two files.
#include <ATen/ATen.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "models/v1/features/vit_backbone.h"
#include "recorder/keybinds.h"

namespace ldv::bench {

inline void write_random_weights(const std::filesystem::path& path) {
  Json header = Json::object();
  std::vector<at::Tensor> tensors;
  std::uint64_t offset = 0;
  for (const auto& [name, shape] : models::v1::vit_weight_layout()) {
    at::Tensor t = at::randn(shape).mul(0.02);
    header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {offset, offset + t.numel() * 4}}};
    offset += t.numel() * 4;
    tensors.push_back(t);
  }
  const std::string text = header.dump();
  std::ofstream out(path, std::ios::binary);
  const std::uint64_t length = text.size();
  out.write(reinterpret_cast<const char*>(&length), 8);
  out << text;
  for (const auto& t : tensors) out.write(static_cast<const char*>(t.data_ptr()), t.numel() * 4);
}

// model.safetensors (random) and config.json (the published preprocessing) in `dir`.
inline void write_random_backbone_files(const std::filesystem::path& dir) {
  write_random_weights(dir / "model.safetensors");
  std::ofstream(dir / "config.json")
      << R"({"architecture": "vit_small_patch16_dinov3", "pretrained_cfg": {"input_size": [3, 256, 256],
 "interpolation": "bicubic", "crop_pct": 1.0, "crop_mode": "center", "mean": [0.485, 0.456, 0.406],
 "std": [0.229, 0.224, 0.225]}})";
}

// Move [d, a] (keys) and Aim (mouse motion), as captured on Linux.
inline recorder::KeybindList move_and_aim_keybinds() {
  recorder::KeyBinding right;
  right.name = "Right";
  right.type = recorder::KeyType::keyboard;
  right.code = input::KeyCode(0x64, std::string("d"), std::string("linux"));
  recorder::KeyBinding left = right;
  left.name = "Left";
  left.code = input::KeyCode(0x61, std::string("a"), std::string("linux"));
  recorder::KeyBinding look;
  look.name = "look";
  look.type = recorder::KeyType::mouse_delta;
  return {{"Move", {right, left}, true}, {"Aim", {look}, true}};
}

}  // namespace ldv::bench
