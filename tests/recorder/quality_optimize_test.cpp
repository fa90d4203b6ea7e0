// Offline selection of an existing dataset directory into a new one.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/fs.h"
#include "common/json.h"
#include "recorder/dataset_quality/quality.h"
#include "recorder/image/codec.h"
#include "recorder/image/image.h"
#include "tests/recorder/keybinds_test_support.h"

namespace fs = std::filesystem;

namespace ldv::recorder::quality {
namespace {

using recorder::testing::error_message;
using recorder::testing::keyboard_key;
using recorder::testing::section;
using recorder::testing::TempDir;

KeybindList move_keybinds() { return {section("Move", {keyboard_key("W", 0x77), keyboard_key("A", 0x61)})}; }

DatasetQualityConfig small_rolls() {
  DatasetQualityConfig config;
  config.pre_roll_frames = 4;
  config.post_roll_frames = 2;
  config.active_max_fps = 4.0;
  return config;
}

// A flat grey frame whose top-left pixel tells which source frame it was (far below the
// visual-change threshold).
image::Image frame_image(int k) {
  image::Image image(32, 32, image::PixelMode::Rgb);
  for (std::size_t i = 0; i < image.byte_size(); ++i) image.data()[i] = 100;
  image.data()[0] = static_cast<std::uint8_t>(k);
  return image;
}

// 40 frames 1/16 s apart: 0..29 idle, 30..39 holding W. Source raw ids are k + 100.
fs::path write_dataset(const fs::path& root) {
  const fs::path dir = root / "input";
  fs::create_directories(dir / "frames");
  Json samples = Json::array();
  for (int k = 0; k < 40; ++k) {
    const std::string name = "frames/frame-" + std::to_string(1000 + k).substr(1) + (k == 16 ? ".jpg" : ".png");
    if (k == 16) {
      image::save_jpeg(dir / name, frame_image(k), 95);
    } else {
      image::save_png(dir / name, frame_image(k));
    }
    Json sample = Json::object();
    sample["frame_id"] = k;
    sample["raw_frame_id"] = k + 100;
    sample["ts"] = k / 16.0;
    sample["dt"] = 0.0625;
    sample["action"] = Json::object({{"Move", k < 30 ? Json::array({0, 0}) : Json::array({1, 0})}});
    sample["ui_active"] = false;
    sample["image"] = name;
    sample["quality_tags"] = Json::array();
    samples.push_back(sample);
  }
  write_json_file(dir / "metadata.json", samples);
  return dir;
}

TEST(QualityOptimize, KeepsTheSelectedFramesRenumbered) {
  TempDir tmp;
  const fs::path input = write_dataset(tmp.path());
  const fs::path output = tmp.path() / "output";
  const auto result = optimize_dataset(input, output, move_keybinds(), small_rolls());

  // Idle: 0 (first frame) and 1 (post-roll), 16 (anchor at 1.0 s); the change at 30 pulls in
  // 26..29 and keeps 30, 31 (post-roll, rare), 32 (rare), then 36 by the 4-per-second rate.
  // 37..39 were still waiting in the pre-roll buffer at the end.
  const std::vector<int> sources = {0, 1, 16, 26, 27, 28, 29, 30, 31, 32, 36};
  EXPECT_EQ(result.raw_samples, 40);
  EXPECT_EQ(result.kept_samples, 11);
  EXPECT_EQ(result.dropped_samples, 29);
  EXPECT_FALSE(result.copied_features);
  EXPECT_EQ(result.input_dir, input);
  EXPECT_EQ(result.output_dir, output);

  const Json metadata = read_json_file(output / "metadata.json");
  ASSERT_EQ(metadata.size(), sources.size());
  for (std::size_t n = 0; n < sources.size(); ++n) {
    const Json& sample = metadata[n];
    const int k = sources[n];
    char image[64];
    std::snprintf(image, sizeof image, "frames/frame-%06zu%s", n, k == 16 ? ".jpg" : ".png");
    EXPECT_EQ(sample["frame_id"], n);
    EXPECT_EQ(sample["raw_frame_id"], k + 100);
    EXPECT_EQ(sample["image"], image);
    EXPECT_EQ(read_file_bytes(output / sample["image"].get<std::string>()),
              read_file_bytes(input / read_json_file(input / "metadata.json")[static_cast<std::size_t>(k)]["image"]
                                          .get<std::string>()))
        << n;
  }
  EXPECT_EQ(metadata[0]["quality_tags"],
            parse_json(R"(["first_frame", "idle_anchor", "noop", "noop_ratio_target", "post_roll",
                           "signature:__noop__", "transition"])"));
  EXPECT_EQ(metadata[3]["quality_tags"], parse_json(R"(["noop", "pre_roll", "signature:__noop__"])"));
  EXPECT_EQ(metadata[3]["time_since_prev_kept"], 0.625);
  EXPECT_EQ(metadata[7]["quality_signature"], "state:Move:0");
  // Members of the source stay in place; the quality members follow.
  std::vector<std::string> keys;
  for (const auto& [key, value] : metadata[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"frame_id", "raw_frame_id", "ts", "dt", "action", "ui_active", "image",
                                            "quality_tags", "time_since_prev_kept", "action_dt", "sequence_id",
                                            "quality_signature", "sample_weight"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(output / "frames"), fs::directory_iterator{}), 11);

  const Json index = read_json_file(output / "quality_index.json");
  EXPECT_EQ(index["raw_samples"], 40);
  EXPECT_EQ(index["kept_samples"], 11);
  EXPECT_EQ(index["dropped_samples"], 29);
  EXPECT_EQ(index["noop_samples"], 7);
  EXPECT_EQ(index["keep_reason_counts"]["pre_roll"], 4);
  EXPECT_EQ(index["keep_reason_counts"]["active_rate"], 2);
  EXPECT_EQ(index["config"]["pre_roll_frames"], 4);
  EXPECT_EQ(read_file_bytes(output / "metadata.json").back(), '\n');
}

TEST(QualityOptimize, FeatureRowsFollowTheKeptSamples) {
  TempDir tmp;
  const fs::path input = write_dataset(tmp.path());
  write_file_bytes(input / "features.pt", "tensor");
  write_json_file(input / "features_meta.json", parse_json(R"({"num_samples": 40, "dim": 18816})"));

  std::vector<std::int64_t> rows;
  const FeatureRowCopier copier = [&](const fs::path& source, const fs::path& target,
                                      const std::vector<std::int64_t>& selected) {
    EXPECT_EQ(source, input / "features.pt");
    EXPECT_EQ(target, tmp.path() / "output" / "features.pt");
    rows = selected;
    write_file_bytes(target, "rows");
  };
  const auto result = optimize_dataset(input, tmp.path() / "output", move_keybinds(), small_rolls(), copier);
  EXPECT_TRUE(result.copied_features);
  EXPECT_EQ(rows, (std::vector<std::int64_t>{0, 1, 16, 26, 27, 28, 29, 30, 31, 32, 36}));
  EXPECT_EQ(read_json_file(tmp.path() / "output" / "features_meta.json"),
            parse_json(R"({"num_samples": 11, "dim": 18816})"));

  // Without a feature file nothing is asked of the copier.
  fs::remove(input / "features.pt");
  rows.clear();
  EXPECT_FALSE(optimize_dataset(input, tmp.path() / "output2", move_keybinds(), small_rolls(), copier).copied_features);
  EXPECT_TRUE(rows.empty());
}

TEST(QualityOptimize, SamplesWithoutFramesAreSelectedByActionAlone) {
  TempDir tmp;
  const fs::path input = tmp.path() / "input";
  fs::create_directories(input);
  write_json_file(input / "metadata.json", parse_json(R"([
    {"ts": 0.0, "action": {"Move": [0, 0]}},
    {"ts": 0.1, "action": {"Move": [1, 0]}, "image": "frames/missing"}
  ])"));
  const auto result = optimize_dataset(input, tmp.path() / "output", move_keybinds());
  EXPECT_EQ(result.kept_samples, 2);
  const Json metadata = read_json_file(tmp.path() / "output" / "metadata.json");
  EXPECT_EQ(metadata[1]["image"], "frames/frame-000001.png");
  EXPECT_EQ(metadata[1]["raw_frame_id"], 1);
  EXPECT_TRUE(fs::is_empty(tmp.path() / "output" / "frames"));
}

TEST(QualityOptimize, RefusesBadDirectoriesBeforeWriting) {
  TempDir tmp;
  const fs::path input = write_dataset(tmp.path());
  EXPECT_EQ(error_message([&] { optimize_dataset(input, input, move_keybinds()); }),
            "output_dir must be different from input_dir.");
  EXPECT_EQ(error_message([&] { optimize_dataset(input, input / ".." / "input", move_keybinds()); }),
            "output_dir must be different from input_dir.");
  EXPECT_EQ(error_message([&] { optimize_dataset(input, input / "frames", move_keybinds()); }),
            "output_dir must be empty or not exist.");
  write_file_bytes(tmp.path() / "plain_file", "x");
  EXPECT_EQ(error_message([&] { optimize_dataset(input, tmp.path() / "plain_file", move_keybinds()); }),
            "output_dir must be empty or not exist.");

  const fs::path bad = tmp.path() / "bad";
  fs::create_directories(bad);
  write_json_file(bad / "metadata.json", parse_json(R"({"samples": []})"));
  EXPECT_EQ(error_message([&] { optimize_dataset(bad, tmp.path() / "out", move_keybinds()); }),
            "metadata.json must contain a list of samples.");
  EXPECT_FALSE(fs::exists(tmp.path() / "out"));

  // An existing empty output directory is fine.
  fs::create_directories(tmp.path() / "empty");
  EXPECT_EQ(optimize_dataset(input, tmp.path() / "empty", move_keybinds()).raw_samples, 40);
}

}  // namespace
}  // namespace ldv::recorder::quality
