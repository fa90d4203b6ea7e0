// A saved model's runtime configuration: its checkpoint's keybinds and thresholds with the
// per-model overrides applied.
#include "desktop_app/inference/runtime_config.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "desktop_app/inference/model_overrides.h"
#include "models/io/archive.h"
#include "tests/models/v1/inference/inference_test_support.h"

namespace ldv::inference {
namespace {

namespace fs = std::filesystem;
using domain::ThresholdMap;

class RuntimeConfigTest : public ::testing::Test {
 protected:
  RuntimeConfigTest() {
    project.root = dir_.path() / "my_game";
    project.metadata.name = "My Game";
    project.metadata.slug = "my_game";
    project.metadata.model_version = "v1";
    fs::create_directories(project.root);
  }

  // A small model bundle: what the loader reads of it is the payload's version and configuration.
  fs::path write_checkpoint(const Json& config, std::optional<std::string> model_version = "v1") {
    models::io::ArchiveDict payload;
    if (model_version) payload.set(std::string("model_version"), *model_version);
    payload.set(std::string("config"), models::io::from_json(config));
    payload.set(std::string("model_state"), models::io::ArchiveDict{});
    const fs::path path = project.root / "trained_models" / "run" / "model.pt";
    models::io::save_archive(path, payload);
    return path;
  }

  Json config() const {
    Json out = parse_json(R"({"inference": {
        "binary_thresholds": {"Move": [0.3, 0.7], "Jump": [0.0]},
        "binary_threshold_stats": {"Move": [{"precision": 0.9, "recall": 0.8, "predicted_rate": 0.1, "quality": "ok"}]}}})");
    out["keybinds"] = test::sample_keybinds_json();
    return out;
  }

  std::string load_error(const fs::path& checkpoint) {
    try {
      load_checkpoint_runtime_config(project, checkpoint, Json::object());
      return "";
    } catch (const ValueError& error) {
      return error.what();
    }
  }

  test::InferenceTempDir dir_;
  projects::Project project;
};

TEST_F(RuntimeConfigTest, WithoutOverridesTheCheckpointIsTakenAsIs) {
  const fs::path checkpoint = write_checkpoint(config());
  const domain::CheckpointRuntimeConfig loaded = load_checkpoint_runtime_config(project, checkpoint, Json::object());
  EXPECT_EQ(loaded.training_keybinds, test::sample_keybinds());
  EXPECT_EQ(loaded.inference_keybinds, loaded.training_keybinds);
  const ThresholdMap expected{{"Move", {0.3, 0.7}}, {"Jump", {0.0}}};
  EXPECT_EQ(loaded.checkpoint_thresholds, expected);
  EXPECT_EQ(loaded.inference_thresholds, expected);
  EXPECT_EQ(loaded.threshold_stats, config()["inference"]["binary_threshold_stats"]);
}

TEST_F(RuntimeConfigTest, SavedOverridesAreAppliedOverTheCheckpoint) {
  const fs::path checkpoint = write_checkpoint(config());
  const fs::path metadata = checkpoint.parent_path() / "trained_model.json";
  test::write_text_file(metadata, R"({"name": "Run", "model_version": "v1",
    "binary_threshold_overrides": {"Move": ["abc", 0.9, 0.1], "Gone": [0.2]},
    "binding_overrides": {"Jump": {"Jump": {"type": "mouse", "button": "right"}}, "Gone": {"X": {"type": "mouse", "button": "left"}}}})");
  const SavedModelOverrides overrides = read_saved_model_overrides(metadata);

  const domain::CheckpointRuntimeConfig loaded =
      load_checkpoint_runtime_config(project, checkpoint, overrides.threshold_overrides, overrides.binding_overrides);
  EXPECT_EQ(loaded.inference_thresholds, (ThresholdMap{{"Move", {0.3, 0.9}}, {"Jump", {0.0}}}));
  EXPECT_EQ(loaded.checkpoint_thresholds, (ThresholdMap{{"Move", {0.3, 0.7}}, {"Jump", {0.0}}}));
  EXPECT_EQ(loaded.inference_keybinds[1].keys[0].type, recorder::KeyType::mouse);
  EXPECT_EQ(loaded.inference_keybinds[1].keys[0].button, "right");
  EXPECT_EQ(loaded.training_keybinds, test::sample_keybinds()) << "the training copy is untouched";

  // An override that no longer fits the model falls back to the training keybinds.
  const domain::CheckpointRuntimeConfig stale = load_checkpoint_runtime_config(
      project, checkpoint, Json::object(), parse_json(R"({"Move": {"W": {"type": "gamepad_button", "button": "abc"}}})"));
  EXPECT_EQ(stale.inference_keybinds, stale.training_keybinds);
}

TEST_F(RuntimeConfigTest, AModelOfAnotherVersionIsRefused) {
  EXPECT_EQ(load_error(write_checkpoint(config(), "v2")),
            "Saved model uses model version 'v2', but this project uses 'v1'.");

  Json versioned = config();
  versioned["model_version"] = "v3";
  EXPECT_EQ(load_error(write_checkpoint(versioned, std::nullopt)),
            "Saved model uses model version 'v3', but this project uses 'v1'.")
      << "the configuration's version when the payload has none";
  EXPECT_EQ(load_error(write_checkpoint(versioned, "v1")), "") << "the payload's version comes first";
  EXPECT_EQ(load_error(write_checkpoint(config(), std::nullopt)), "") << "no version at all: the project's";
}

TEST_F(RuntimeConfigTest, ACheckpointWithoutThresholdsUsesTheDefaultAndItsKeybindFile) {
  recorder::save_keybinds_json(project.root / "keybinds.json", test::sample_keybinds());
  const fs::path checkpoint = write_checkpoint({{"keybinds_json", "keybinds.json"}, {"inference", Json::object()}});
  const domain::CheckpointRuntimeConfig loaded = load_checkpoint_runtime_config(project, checkpoint, Json::object());
  EXPECT_EQ(loaded.training_keybinds, test::sample_keybinds()) << "relative to the project root";
  EXPECT_EQ(loaded.checkpoint_thresholds, (ThresholdMap{{"Move", {0.5, 0.5}}, {"Jump", {0.5}}}));
  EXPECT_EQ(loaded.threshold_stats, Json::object());
}

}  // namespace
}  // namespace ldv::inference
