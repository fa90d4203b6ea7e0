// The configuration a run starts from: the tier's resolved configuration with the panel's
// options, the datasets and the keybinds filled in.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "desktop_app/training/config_builder.h"
#include "models/v1/tiers/tiers.h"
#include "recorder/keybinds_io.h"
#include "tests/desktop_app/shell_test_support.h"

namespace ldv::training {
namespace {

namespace fs = std::filesystem;

TrainingOptions base_options() {
  TrainingOptions o;
  o.model_tier_id = "nano_zelvik";
  o.feature_device = "cpu";
  o.device = "cpu";
  o.epochs = 3;
  o.batch_size = 4;
  o.num_workers = 2;
  o.learning_rate = 0.001;
  o.weight_decay = 0.02;
  o.grad_clip = 2.0;
  o.log_interval = 5;
  o.save_every_epochs = 2;
  o.seed = 7;
  o.gradient_accumulation_enabled = true;
  o.gradient_accumulation_steps = 4;
  o.binary_pos_weight_cap = 12.5;
  o.mouse_huber_beta = 0.5;
  o.calibrate_binary_thresholds = false;
  o.validation_fraction = 0.0;
  o.validation_interval_steps = 0;
  o.custom_auxiliary_objectives = false;
  o.next_feature_loss_weight = 0.25;
  o.inverse_dynamics_loss_weight = 0.5;
  return o;
}

recorder::KeybindList sections(int count) {
  recorder::KeybindList list;
  for (int i = 0; i < count; ++i) {
    recorder::KeyBinding key;
    key.name = "Button " + std::to_string(i);
    key.type = recorder::KeyType::mouse;
    key.button = i % 2 == 0 ? "left" : "right";
    list.push_back({"Section " + std::to_string(i), {key}, true});
  }
  return list;
}

// Sets the patch's members into `base` the way the builder does: existing keys keep their place,
// new ones go last, objects are patched member by member.
void apply_patch(Json& base, const Json& patch) {
  for (const auto& item : patch.items()) {
    if (item.value().is_object() && base.contains(item.key()) && base[item.key()].is_object()) {
      apply_patch(base[item.key()], item.value());
    } else {
      base[item.key()] = item.value();
    }
  }
}

// The training block every case shares: the options of base_options(), written in the order
// and with the number kinds the run reads them.
Json base_training_patch(const char* device) {
  return Json::parse(std::string(R"({
    "device": ")") + device + R"(", "epochs": 3, "batch_size": 4, "num_workers": 2,
    "learning_rate": 0.001, "weight_decay": 0.02, "grad_clip": 2.0, "log_interval": 5,
    "save_every_epochs": 2, "seed": 7, "gradient_accumulation_enabled": true,
    "gradient_accumulation_steps": 4, "binary_pos_weight_cap": 12.5, "mouse_huber_beta": 0.5,
    "calibrate_binary_thresholds": false, "validation_fraction": 0.0, "validation_interval_steps": 0,
    "checkpoint_dir": "checkpoints/current_run"})");
}

struct BuildCase {
  const char* name;
  TrainingOptions options;
  std::vector<std::string> datasets;  // "@/" marks a directory inside the project
  int keybind_sections;
  Json patch;                          // expected changes to the tier's resolved configuration
  std::vector<std::string> absent_training_keys;
};

TEST(BuildTrainingConfig, TierConfigurationWithOptionsDatasetsAndKeybinds) {
  test::ProjectsRoot root;
  const projects::Project project = root.create("Builder");
  const fs::path outside = root.path().parent_path() / "elsewhere" / "run_b";
  fs::create_directories(outside);
  fs::create_directories(project.datasets_dir() / "run_a");

  std::vector<BuildCase> cases;
  {
    BuildCase c{"nano, custom off: the tier's weights stay, no custom flag", base_options(), {"@/datasets/run_a"}, 1, {}, {}};
    Json training = base_training_patch("cpu");
    c.patch = {{"model_version", "v1"},
               {"data", {{"dataset_dirs", {"datasets/run_a"}}, {"feature_device", "cpu"}}},
               {"training", training},
               {"keybinds", nullptr},
               {"model", {{"capability_feature_dim", 1}}}};
    c.patch["training"]["next_feature_loss_weight"] = 0.0;
    c.patch["training"]["inverse_dynamics_loss_weight"] = 0.0;
    c.absent_training_keys = {"custom_auxiliary_objectives"};
    cases.push_back(c);
  }
  {
    TrainingOptions o = base_options();
    o.model_tier_id = "small_zelvik";
    o.custom_auxiliary_objectives = true;
    o.feature_device = "mps";
    o.device = "cuda:1";
    BuildCase c{"small, custom on: the chosen weights replace the tier's", o, {"@/datasets/run_a", outside.string()}, 3, {}, {}};
    c.patch = {{"model_version", "v1"},
               {"data", {{"dataset_dirs", {"datasets/run_a", outside.string()}}, {"feature_device", "mps"}}},
               {"training", base_training_patch("cuda:1")},
               {"keybinds", nullptr},
               {"model", {{"capability_feature_dim", 3}}}};
    c.patch["training"]["next_feature_loss_weight"] = 0.25;
    c.patch["training"]["inverse_dynamics_loss_weight"] = 0.5;
    c.patch["training"]["custom_auxiliary_objectives"] = true;
    cases.push_back(c);
  }
  {
    TrainingOptions o = base_options();
    o.model_tier_id = "small_zelvik";
    BuildCase c{"small, custom off: the tier's presets win over the panel's weights", o, {}, 0, {}, {}};
    c.patch = {{"model_version", "v1"},
               {"data", {{"dataset_dirs", Json::array()}, {"feature_device", "cpu"}}},
               {"training", base_training_patch("cpu")},
               {"keybinds", nullptr},
               {"model", {{"capability_feature_dim", 0}}}};
    c.patch["training"]["next_feature_loss_weight"] = 0.03;
    c.patch["training"]["inverse_dynamics_loss_weight"] = 0.05;
    c.absent_training_keys = {"custom_auxiliary_objectives"};
    cases.push_back(c);
  }

  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> dirs;
    for (const std::string& d : c.datasets) {
      dirs.push_back(d.rfind("@/", 0) == 0 ? project.root / d.substr(2) : fs::path(d));
    }
    const recorder::KeybindList keybinds = sections(c.keybind_sections);
    Json expected = models::v1::resolve_tier_config(c.options.model_tier_id);
    Json patch = c.patch;
    patch["keybinds"] = recorder::serialize_keybinds(keybinds);
    apply_patch(expected, patch);
    for (const std::string& key : c.absent_training_keys) expected["training"].erase(key);

    const Json built = build_training_config(project, dirs, keybinds, c.options);
    // Text comparison: key order and the integer/real form of numbers are part of the file.
    EXPECT_EQ(to_pretty_json(built), to_pretty_json(expected));
    EXPECT_EQ(built.at("keybinds_json"), "keybinds.json");
  }
}

TEST(BuildTrainingConfig, UnknownTierFailsWithTheTierMessage) {
  test::ProjectsRoot root;
  const projects::Project project = root.create("Builder");
  TrainingOptions o = base_options();
  o.model_tier_id = "giant";
  try {
    build_training_config(project, {}, {}, o);
    FAIL() << "an unknown tier was accepted";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("Unknown v1 model tier 'giant'"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace ldv::training
