#pragma once
// Tiny recorded datasets with feature shards for the trainer tests: PNG frames and metadata.json
// in a temporary directory, shards built with a stand-in feature function instead of the backbone,
// and a small training configuration that trains a network of a few thousand parameters in seconds.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "models/v1/features/feature_constants.h"
#include "models/v1/training/config/training_config.h"
#include "models/v1/training/shards/shard_builder.h"
#include "recorder/image/codec.h"
#include "recorder/keybinds_io.h"

namespace ldv::models::v1::trainer_test {

namespace fs = std::filesystem;

// "buttons": fire, jump, crouch (mouse buttons); "aim": mouse motion.
inline Json keybinds_json() {
  return Json::parse(R"([
    {"section_name": "buttons", "keys": [
      {"name": "fire", "type": "mouse", "button": "left"},
      {"name": "jump", "type": "mouse", "button": "right"},
      {"name": "crouch", "type": "mouse", "button": "middle"}]},
    {"section_name": "aim", "keys": [{"name": "look", "type": "mouse_delta"}]}
  ])");
}

// The list exactly as a configuration holding keybinds_json() loads it (same schema hash).
inline recorder::KeybindList keybinds() { return recorder::deserialize_keybinds(keybinds_json()); }

struct Frame {
  std::array<int, 3> buttons{0, 0, 0};  // fire, jump, crouch
  int dx = 0;                           // raw mouse pixels; the section moves when non-zero
  double weight = 1.0;
};

// Frames where fire toggles every 3 frames, crouch is always held, jump never, and the mouse moves
// on every fourth frame.
inline std::vector<Frame> toggling_frames(int count) {
  std::vector<Frame> frames;
  for (int i = 0; i < count; ++i) frames.push_back({{(i / 3) % 2, 0, 1}, i % 4 == 0 ? 40 : 0, 1.0});
  return frames;
}

// Writes frames/{i}.png and metadata.json. A frame's red channel tells whether fire is held in the
// next frame, so the stand-in features let a network learn it. With quality timing every sample
// belongs to sequence 0 and carries time_since_prev_kept = dt.
inline fs::path write_dataset(const fs::path& dir, const std::vector<Frame>& frames, bool quality_timing = false,
                              double dt = 0.1) {
  fs::create_directories(dir / "frames");
  Json samples = Json::array();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const bool next_fire = i + 1 < frames.size() && frames[i + 1].buttons[0] == 1;
    image::Image picture(4, 4, image::PixelMode::Rgb);
    for (std::size_t b = 0; b < picture.byte_size(); b += 3) picture.data()[b] = next_fire ? 200 : 20;
    const std::string file = "frames/" + std::to_string(i) + ".png";
    image::save_png(dir / file, picture);
    const Frame& f = frames[i];
    Json sample = {{"image", file},
                   {"action", {{"buttons", {f.buttons[0], f.buttons[1], f.buttons[2]}}, {"aim", {{"dx", f.dx}}}}},
                   {"dt", dt},
                   {"sample_weight", f.weight}};
    if (quality_timing) {
      sample["sequence_id"] = 0;
      sample["time_since_prev_kept"] = dt;
    }
    samples.push_back(sample);
  }
  write_json_file(dir / "metadata.json", samples);
  return dir;
}

// Stand-in for the backbone: +1 everywhere for a bright red frame, -1 otherwise.
inline at::Tensor stand_in_features(const std::vector<image::Image>& frames) {
  at::Tensor out = at::empty({static_cast<std::int64_t>(frames.size()), FEATURE_DIM});
  for (std::size_t i = 0; i < frames.size(); ++i) {
    out[static_cast<std::int64_t>(i)].fill_(frames[i].pixel(0, 0)[0] > 100 ? 1.0f : -1.0f);
  }
  return out;
}

inline void build_shards(const fs::path& dir, const recorder::KeybindList& list = keybinds()) {
  BuildShardsOptions options;
  options.batch_size = 16;
  options.features = stand_in_features;
  options.status = [](const std::string&) {};
  build_feature_shards(dir, list, std::nullopt, options);
}

// A small network: nano-like but narrower and shallower, 4-frame windows.
inline Json tiny_config_json(const Json& dataset_dirs, const std::string& checkpoint_dir) {
  Json config = {
      {"model_version", "v1"},
      {"data",
       {{"dataset_dirs", dataset_dirs},
        {"context_len", 4},
        {"feature_batch_size", 16},
        {"use_temporal_features", true},
        {"balance_samples", true}}},
      {"model", {{"d_model", 32}, {"nhead", 4}, {"ff_dim", 64}, {"num_layers", 1}, {"max_seq_len", 8}, {"dropout", 0.0}}},
      {"training",
       {{"epochs", 2},
        {"batch_size", 4},
        {"log_interval", 2},
        {"learning_rate", 0.001},
        {"seed", 7},
        {"validation_fraction", 0.2},
        {"validation_interval_steps", 0},
        {"checkpoint_dir", checkpoint_dir}}},
      {"keybinds", keybinds_json()}};
  return config;
}

// The same configuration as an in-memory TrainingConfig (what load_config would give).
inline TrainingConfig tiny_config(const std::vector<fs::path>& dataset_dirs, const recorder::KeybindList& list = keybinds()) {
  TrainingConfig config;
  config.data.dataset_dirs = dataset_dirs;
  config.data.context_len = 4;
  config.model.d_model = 32;
  config.model.nhead = 4;
  config.model.ff_dim = 64;
  config.model.num_layers = 1;
  config.model.max_seq_len = 8;
  config.model.dropout = 0.0;
  config.model.capability_feature_dim = static_cast<std::int64_t>(list.size());
  config.training.epochs = 2;
  config.training.batch_size = 4;
  config.training.seed = 7;
  config.keybinds = list;
  return config;
}

// A fresh directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ldv_trainer_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

// Collects status lines.
struct Lines {
  std::vector<std::string> lines;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
  bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  bool has_prefix(const std::string& prefix) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
};

}  // namespace ldv::models::v1::trainer_test
