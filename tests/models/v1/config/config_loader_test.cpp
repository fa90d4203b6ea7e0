// Loading a training configuration file: the merge over the tier, defaults, path resolution,
// every refusal with its message, and where the keybinds come from.
#include "models/v1/training/config/config_loader.h"

#include <functional>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "recorder/keybinds_io.h"
#include "tests/models/v1/config/config_test_support.h"

namespace ldv::models::v1 {
namespace {

namespace fs = std::filesystem;

using testing::message_of;
using testing::V1InstallTest;
using testing::write_json;

recorder::KeyBinding mouse_button(std::string name, std::string button) {
  recorder::KeyBinding key;
  key.name = std::move(name);
  key.type = recorder::KeyType::mouse;
  key.button = std::move(button);
  return key;
}

// Three sections: two buttons, mouse motion, one button.
Json three_sections() {
  recorder::KeyBinding look;
  look.name = "Look";
  look.type = recorder::KeyType::mouse_delta;
  recorder::KeybindList list = {
      {"buttons", {mouse_button("Fire", "left"), mouse_button("Aim", "right")}, true},
      {"look", {look}, true},
      {"jump", {mouse_button("Jump", "middle")}, true},
  };
  return recorder::serialize_keybinds(list);
}

// A project-like directory: config.json and keybinds.json side by side.
class ConfigLoaderTest : public V1InstallTest {
 protected:
  void SetUp() override {
    V1InstallTest::SetUp();
    base_ = project_.path() / "my project";
    write_json(base_ / "keybinds.json", three_sections());
  }

  // A complete file without a tier: only what load_config requires.
  Json minimal() const {
    return Json{{"data", {{"dataset_dirs", Json::array()}, {"context_len", 8}}},
                {"training", {{"epochs", 2}, {"batch_size", 4}}},
                {"keybinds_json", "keybinds.json"}};
  }
  // A project file on the default tier that names only its datasets.
  Json on_tier() const {
    return Json{{"model_tier", "nano_zelvik"},
                {"data", {{"dataset_dirs", {"datasets/run_a"}}}},
                {"keybinds_json", "keybinds.json"}};
  }

  TrainingConfig load(const Json& config) const {
    write_json(config_path(), config);
    return load_config(config_path(), version_);
  }
  fs::path config_path() const { return base_ / "config.json"; }

  template <class E = ValueError>
  std::string failure(const Json& config) const {
    write_json(config_path(), config);
    return message_of<E>([&] { load_config(config_path(), version_); });
  }

  test::TempDir project_;
  fs::path base_;
};

// ---------------------------------------------------------------------------------------------
// deep_merge and resolve_config_defaults.

TEST(DeepMerge, MergesObjectsAndReplacesEverythingElse) {
  const Json base = {{"a", 1},
                     {"nested", {{"keep", true}, {"list", {1, 2, 3}}, {"inner", {{"x", 1}, {"y", 2}}}}},
                     {"obj_to_scalar", {{"k", 1}}},
                     {"scalar_to_obj", 5}};
  const Json over = {{"nested", {{"list", {9}}, {"inner", {{"y", 20}, {"z", 30}}}}},
                     {"obj_to_scalar", "flat"},
                     {"scalar_to_obj", {{"k", 2}}},
                     {"new", nullptr}};
  const Json base_before = base;
  const Json over_before = over;

  const Json merged = deep_merge(base, over);
  const Json expected = {{"a", 1},
                         {"nested", {{"keep", true}, {"list", {9}}, {"inner", {{"x", 1}, {"y", 20}, {"z", 30}}}}},
                         {"obj_to_scalar", "flat"},
                         {"scalar_to_obj", {{"k", 2}}},
                         {"new", nullptr}};
  EXPECT_EQ(merged, expected);
  // Key order: the base's first, then the override's new keys.
  EXPECT_EQ(to_compact_json(merged), to_compact_json(expected));
  EXPECT_EQ(base, base_before);
  EXPECT_EQ(over, over_before);
}

TEST_F(ConfigLoaderTest, ResolveConfigDefaultsOnlyActsOnANamedTier) {
  for (const Json& config : {Json{{"data", {{"context_len", 3}}}}, Json{{"model_tier", ""}, {"x", 1}},
                             Json{{"model_tier", "   "}}, Json{{"model_tier", nullptr}}}) {
    SCOPED_TRACE(to_compact_json(config));
    EXPECT_EQ(resolve_config_defaults(config, version_), config);
  }

  const Json config = {{"model_tier", " Micro_Zelvik "}, {"data", {{"context_len", 5}}}, {"training", {{"seed", 7}}}};
  const Json resolved = resolve_config_defaults(config, version_);
  const Json tier = resolve_tier_config("micro_zelvik", version_);
  EXPECT_EQ(resolved, deep_merge(tier, config));
  EXPECT_EQ(resolved.at("model_tier"), " Micro_Zelvik ");  // the file wins, as written
  EXPECT_EQ(resolved.at("data").at("context_len"), 5);
  EXPECT_EQ(resolved.at("model"), tier.at("model"));
  EXPECT_EQ(resolved.at("training").at("seed"), 7);
  EXPECT_EQ(resolved.at("training").at("epochs"), tier.at("training").at("epochs"));

  EXPECT_EQ(message_of<ValueError>([&] { resolve_config_defaults({{"model_tier", "huge"}}, version_); }),
            "Unknown v1 model tier 'huge'. Supported tiers: nano_zelvik, micro_zelvik, tiny_zelvik, small_zelvik, "
            "medium_zelvik, large_zelvik.");
}

// ---------------------------------------------------------------------------------------------
// load_config: the merged result.

TEST_F(ConfigLoaderTest, AFileOnATierKeepsTheTierAndReplacesItsDatasetList) {
  Json nano = read_tier("nano_zelvik");
  nano["data"]["dataset_dirs"] = {"from/tier/1", "from/tier/2"};
  write_tier("nano_zelvik", nano);

  Json config = on_tier();
  config["data"]["dataset_dirs"] = {"datasets/run_a", "../elsewhere/run_b", "/abs/olute/../run_c"};
  config["tier_config_version"] = "  ";
  const TrainingConfig cfg = load(config);

  EXPECT_EQ(cfg.data.dataset_dirs,
            (std::vector<fs::path>{base_ / "datasets" / "run_a", project_.path() / "elsewhere" / "run_b",
                                   fs::path("/abs/olute/../run_c")}));
  EXPECT_EQ(cfg.data.context_len, nano["data"]["context_len"].get<long long>());
  EXPECT_EQ(cfg.data.feature_batch_size, nano["data"]["feature_batch_size"].get<long long>());
  EXPECT_EQ(cfg.model.d_model, nano["model"]["d_model"].get<long long>());
  EXPECT_EQ(cfg.model.max_seq_len, nano["model"]["max_seq_len"].get<long long>());
  const Json defaults = read_defaults();
  EXPECT_EQ(cfg.training.epochs, defaults["epochs"].get<long long>());
  EXPECT_EQ(cfg.training.checkpoint_dir, base_ / "checkpoints" / "current_run");
  EXPECT_EQ(cfg.config_path, config_path());
  EXPECT_EQ(cfg.model_tier, "nano_zelvik");
  EXPECT_EQ(cfg.tier_config_version, std::nullopt);  // the file's blank value wins and reads as absent
  EXPECT_EQ(cfg.model_version, "v1");
  EXPECT_EQ(cfg.keybinds.size(), 3u);
  EXPECT_EQ(cfg.model.capability_feature_dim, 3);
}

TEST_F(ConfigLoaderTest, AbsentKeysTakeTheTableDefaults) {
  const TrainingConfig cfg = load(minimal());
  const DataCfg data;
  EXPECT_TRUE(cfg.data.dataset_dirs.empty());
  EXPECT_EQ(cfg.data.context_len, 8);
  EXPECT_EQ(cfg.data.feature_batch_size, 64);
  EXPECT_EQ(cfg.data.feature_device, "cpu");
  EXPECT_FALSE(cfg.data.recompute_features);
  EXPECT_EQ(cfg.data.shard_size, 50000);
  EXPECT_EQ(cfg.data.feature_dtype, "float16");
  EXPECT_TRUE(cfg.data.balance_samples);
  EXPECT_EQ(cfg.data.loss_mode, "last_step");
  EXPECT_TRUE(cfg.data.use_temporal_features);
  EXPECT_FALSE(cfg.data.use_motion_features);
  EXPECT_EQ(cfg.data.action_target_offset, 1);

  EXPECT_EQ(cfg.model.to_json(), [] {
    ModelCfg expected;
    expected.capability_feature_dim = 3;
    return expected.to_json();
  }());
  EXPECT_EQ(cfg.model.feature_dim, 18816);
  EXPECT_EQ(cfg.model.mouse_norm_abs_max_x, 400.0);

  const TrainCfg& t = cfg.training;
  EXPECT_EQ(t.epochs, 2);
  EXPECT_EQ(t.batch_size, 4);
  EXPECT_EQ(t.num_workers, 0);
  EXPECT_EQ(t.learning_rate, 0.0003);
  EXPECT_EQ(t.weight_decay, 0.01);
  EXPECT_EQ(t.grad_clip, 1.0);
  EXPECT_EQ(t.device, "cpu");
  EXPECT_EQ(t.log_interval, 20);
  EXPECT_EQ(t.checkpoint_dir, base_ / "checkpoints" / "run");
  EXPECT_EQ(t.save_every_epochs, 1);
  EXPECT_EQ(t.seed, 42);
  EXPECT_FALSE(t.gradient_accumulation_enabled);
  EXPECT_EQ(t.gradient_accumulation_steps, 1);
  EXPECT_EQ(t.binary_pos_weight_cap, 10.0);
  EXPECT_EQ(t.mouse_huber_beta, 1.0);
  EXPECT_TRUE(t.calibrate_binary_thresholds);
  EXPECT_EQ(t.binary_threshold_beta, 2.0);
  EXPECT_EQ(t.binary_threshold_max_pred_rate_factor, 2.0);
  EXPECT_EQ(t.binary_threshold_max_pred_rate_floor, 0.05);
  EXPECT_EQ(t.binary_threshold_min_precision, 0.05);
  EXPECT_EQ(t.next_feature_loss_weight, 0.0);
  EXPECT_EQ(t.inverse_dynamics_loss_weight, 0.0);
  EXPECT_EQ(t.validation_fraction, 0.1);
  EXPECT_EQ(t.validation_interval_steps, 200);

  EXPECT_EQ(cfg.model_version, "v1");
  EXPECT_EQ(cfg.model_tier, std::nullopt);
  EXPECT_EQ(cfg.tier_config_version, std::nullopt);
}

TEST_F(ConfigLoaderTest, ARelativePathIsTakenFromTheWorkingDirectory) {
  write_json(config_path(), minimal());
  const fs::path relative = config_path().lexically_relative(fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  const TrainingConfig cfg = load_config(relative, version_);
  EXPECT_EQ(cfg.config_path, config_path());
  EXPECT_EQ(cfg.training.checkpoint_dir, base_ / "checkpoints" / "run");
}

TEST_F(ConfigLoaderTest, FileValuesAreTakenOverAndNormalised) {
  Json config = on_tier();
  config["model_tier"] = " nano_zelvik ";
  config["tier_config_version"] = " 2.5 ";
  config["model_version"] = "v1";
  config["data"]["feature_dtype"] = "  FP16 ";
  config["data"]["use_motion_features"] = true;
  config["model"] = {{"capability_feature_dim", 99}, {"d_model", 64}, {"unknown_key", "ignored"}};
  config["training"] = {{"checkpoint_dir", "/tmp/abs/run"}, {"validation_fraction", 0.0}, {"grad_clip", -1.0},
                        {"batch_size", 32.0}};
  const TrainingConfig cfg = load(config);
  EXPECT_EQ(cfg.data.feature_dtype, "fp16");
  EXPECT_TRUE(cfg.data.use_motion_features);
  EXPECT_EQ(cfg.model.capability_feature_dim, 3);  // one per keybind section, whatever the file said
  EXPECT_EQ(cfg.model.d_model, 64);
  EXPECT_EQ(cfg.training.checkpoint_dir, fs::path("/tmp/abs/run"));
  EXPECT_EQ(cfg.training.validation_fraction, 0.0);
  // The file's own training values face only the loader's checks, not the tier validation (which
  // wants grad_clip >= 0; here a negative one just turns clipping off).
  EXPECT_EQ(cfg.training.grad_clip, -1.0);
  EXPECT_EQ(cfg.training.batch_size, 32);  // a real without a fraction is a count
  EXPECT_EQ(cfg.model_tier, "nano_zelvik");
  EXPECT_EQ(cfg.tier_config_version, "2.5");
}

// ---------------------------------------------------------------------------------------------
// load_config: refusals.

TEST_F(ConfigLoaderTest, RefusedValuesCarryTheirMessages) {
  const struct {
    const char* name;
    std::function<void(Json&)> change;
    std::string message;
  } cases[] = {
      {"shard_size zero", [](Json& c) { c["data"]["shard_size"] = 0; }, "shard_size must be positive, got 0."},
      {"shard_size negative", [](Json& c) { c["data"]["shard_size"] = -5; }, "shard_size must be positive, got -5."},
      {"dtype bf16", [](Json& c) { c["data"]["feature_dtype"] = "bf16"; },
       "feature_dtype must be float16 or float32, got 'bf16'."},
      {"dtype printed normalised", [](Json& c) { c["data"]["feature_dtype"] = " BF16 "; },
       "feature_dtype must be float16 or float32, got 'bf16'."},
      {"offset negative", [](Json& c) { c["data"]["action_target_offset"] = -2; },
       "action_target_offset must be non-negative, got -2."},
      {"motion without timing",
       [](Json& c) {
         c["data"]["use_motion_features"] = true;
         c["data"]["use_temporal_features"] = false;
       },
       "use_motion_features requires use_temporal_features=true."},
      {"validation_fraction one", [](Json& c) { c["training"]["validation_fraction"] = 1.0; },
       "validation_fraction must be in [0, 1), got 1.0."},
      {"validation_fraction integer one", [](Json& c) { c["training"]["validation_fraction"] = 1; },
       "validation_fraction must be in [0, 1), got 1.0."},
      {"validation_fraction negative", [](Json& c) { c["training"]["validation_fraction"] = -0.25; },
       "validation_fraction must be in [0, 1), got -0.25."},
      {"validation interval", [](Json& c) { c["training"]["validation_interval_steps"] = -1; },
       "validation_interval_steps must be non-negative, got -1."},
      {"accumulation steps", [](Json& c) { c["training"]["gradient_accumulation_steps"] = 0; },
       "gradient_accumulation_steps must be >= 1, got 0."},
      {"next feature weight", [](Json& c) { c["training"]["next_feature_loss_weight"] = -0.5; },
       "next_feature_loss_weight must be non-negative, got -0.5."},
      {"inverse dynamics weight", [](Json& c) { c["training"]["inverse_dynamics_loss_weight"] = -1; },
       "inverse_dynamics_loss_weight must be non-negative, got -1.0."},
      {"data checks come first",
       [](Json& c) {
         c["data"]["shard_size"] = 0;
         c["training"]["validation_fraction"] = 2.0;
       },
       "shard_size must be positive, got 0."},
      {"training checks in order",
       [](Json& c) {
         c["training"]["next_feature_loss_weight"] = -1.0;
         c["training"]["gradient_accumulation_steps"] = 0;
       },
       "gradient_accumulation_steps must be >= 1, got 0."},
      {"initialization", [](Json& c) { c["initialization"] = {{"mode", "pretrained"}}; },
       "Pretrained/base-model initialization has been removed. Training now only starts from scratch."},
      {"pretrained_base", [](Json& c) { c["pretrained_base"] = {{"enabled", true}, {"path", "x.pt"}}; },
       "pretrained_base config has been removed. Training now only starts from scratch."},
      {"train_feature_extractor", [](Json& c) { c["training"]["train_feature_extractor"] = true; },
       "train_feature_extractor is no longer supported. Training uses precomputed frozen visual features only."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json config = minimal();
    c.change(config);
    EXPECT_EQ(failure(config), c.message);
  }
}

TEST_F(ConfigLoaderTest, RetiredSettingsThatAskForNothingAreAccepted) {
  const Json accepted[] = {
      {{"initialization", {{"mode", "scratch"}}}},
      {{"initialization", {{"mode", "  SCRATCH "}}}},
      {{"initialization", {{"mode", "Scratch"}}}},
      {{"initialization", {{"mode", ""}}}},
      {{"initialization", Json::object()}},
      {{"initialization", "pretrained"}},  // not an object: nothing is asked for
      {{"pretrained_base", {{"enabled", false}, {"path", "x.pt"}}}},
      {{"pretrained_base", Json::object()}},
  };
  for (const Json& extra : accepted) {
    SCOPED_TRACE(to_compact_json(extra));
    Json config = minimal();
    config.update(extra);
    EXPECT_NO_THROW(load(config));
  }
  Json config = minimal();
  config["training"]["train_feature_extractor"] = false;
  EXPECT_NO_THROW(load(config));
}

TEST_F(ConfigLoaderTest, MissingRequiredKeysAreNamed) {
  const struct {
    const char* name;
    Json config;
    std::function<void(Json&)> change;
    std::string message;
  } cases[] = {
      {"data", minimal(), [](Json& c) { c.erase("data"); }, "Training config is missing 'data'."},
      {"training", minimal(), [](Json& c) { c.erase("training"); }, "Training config is missing 'training'."},
      {"dataset_dirs", minimal(), [](Json& c) { c["data"].erase("dataset_dirs"); },
       "Training config 'data' is missing 'dataset_dirs'."},
      // Without a tier, what a tier would supply is missing: the message says where it comes from.
      {"context_len", minimal(), [](Json& c) { c["data"].erase("context_len"); },
       "Training config is missing 'model_tier' (without a tier, 'data' must give 'context_len')."},
      {"epochs", minimal(), [](Json& c) { c["training"].erase("epochs"); },
       "Training config is missing 'model_tier' (without a tier, 'training' must give 'epochs')."},
      {"batch_size", minimal(), [](Json& c) { c["training"].erase("batch_size"); },
       "Training config is missing 'model_tier' (without a tier, 'training' must give 'batch_size')."},
      // A tier fills in everything but the datasets, which the file itself must name.
      {"data on a tier", on_tier(), [](Json& c) { c.erase("data"); }, "Training config is missing 'data'."},
      {"null data on a tier", on_tier(), [](Json& c) { c["data"] = nullptr; }, "Training config is missing 'data'."},
      {"dataset_dirs on a tier", on_tier(), [](Json& c) { c["data"] = {{"context_len", 4}}; },
       "Training config 'data' is missing 'dataset_dirs'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json config = c.config;
    c.change(config);
    EXPECT_EQ(failure<LookupError>(config), c.message);
  }
}

// Counts must be whole numbers in range, reals finite and in range: anything else is refused when
// the file is read, not deep inside training.
TEST_F(ConfigLoaderTest, ValuesThatCannotBeMeantAreRefusedNamingTheSetting) {
  const std::string epochs = "Training config 'training' field 'epochs'";
  const std::string lr = "Training config 'training' field 'learning_rate'";
  const struct {
    const char* block;
    const char* key;
    Json value;
    std::string message;
  } cases[] = {
      {"training", "epochs", 0, epochs + " must be >= 1, got 0."},
      {"training", "epochs", -3, epochs + " must be >= 1, got -3."},
      {"training", "epochs", 1.5, epochs + " must be an integer, got 1.5."},
      {"training", "epochs", 1e30, epochs + " must be an integer, got 1e+30."},
      {"training", "epochs", true, epochs + " must be an integer, got True."},
      {"training", "epochs", "3", epochs + " must be an integer, got '3'."},
      {"training", "epochs", 3000000000LL, epochs + " must be <= 2147483647, got 3000000000."},
      {"training", "batch_size", 0, "Training config 'training' field 'batch_size' must be >= 1, got 0."},
      {"training", "num_workers", -1, "Training config 'training' field 'num_workers' must be >= 0, got -1."},
      {"training", "log_interval", 0, "Training config 'training' field 'log_interval' must be >= 1, got 0."},
      {"training", "save_every_epochs", 0,
       "Training config 'training' field 'save_every_epochs' must be >= 1, got 0."},
      {"training", "seed", -1, "Training config 'training' field 'seed' must be >= 0, got -1."},
      {"training", "gradient_accumulation_steps", 2.5,
       "Training config 'training' field 'gradient_accumulation_steps' must be an integer, got 2.5."},
      {"training", "validation_interval_steps", false,
       "Training config 'training' field 'validation_interval_steps' must be an integer, got False."},
      {"training", "learning_rate", 0, lr + " must be > 0.0, got 0.0."},
      {"training", "learning_rate", -0.001, lr + " must be > 0.0, got -0.001."},
      {"training", "learning_rate", "nan", lr + " must be a finite number, got 'nan'."},
      {"training", "learning_rate", nullptr, lr + " must be a finite number, got None."},
      {"training", "weight_decay", -0.1, "Training config 'training' field 'weight_decay' must be >= 0.0, got -0.1."},
      {"training", "grad_clip", "inf", "Training config 'training' field 'grad_clip' must be a finite number, got 'inf'."},
      {"training", "binary_pos_weight_cap", 0.5,
       "Training config 'training' field 'binary_pos_weight_cap' must be >= 1.0, got 0.5."},
      {"training", "binary_threshold_min_precision", 1.5,
       "Training config 'training' field 'binary_threshold_min_precision' must be in [0, 1], got 1.5."},
      {"training", "next_feature_loss_weight", "-inf",
       "Training config 'training' field 'next_feature_loss_weight' must be a finite number, got '-inf'."},
      {"data", "context_len", 0, "Training config 'data' field 'context_len' must be >= 1, got 0."},
      {"data", "feature_batch_size", 0, "Training config 'data' field 'feature_batch_size' must be >= 1, got 0."},
      {"data", "shard_size", 2.5, "Training config 'data' field 'shard_size' must be an integer, got 2.5."},
      {"model", "nhead", 0, "Training config 'model' field 'nhead' must be >= 1, got 0."},
      {"model", "dropout", 1.0, "Training config 'model' field 'dropout' must be in [0, 1), got 1.0."},
      {"model", "mouse_norm_abs_max_x", 0, "Training config 'model' field 'mouse_norm_abs_max_x' must be > 0.0, got 0.0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + to_compact_json(c.value));
    Json config = minimal();
    config[c.block][c.key] = c.value;
    EXPECT_EQ(failure<Error>(config), c.message);
  }
}

TEST_F(ConfigLoaderTest, EveryShippedTierLoadsWithItsDatasetsNamed) {
  for (const std::string& tier : available_tier_ids()) {
    SCOPED_TRACE(tier);
    Json config = on_tier();
    config["model_tier"] = tier;
    const TrainingConfig cfg = load(config);
    EXPECT_EQ(cfg.data.context_len, read_tier(tier)["data"]["context_len"].get<long long>());
  }
}

TEST_F(ConfigLoaderTest, MalformedShapesAreTypeErrors) {
  Json config = minimal();
  config["data"] = Json::array();
  EXPECT_EQ(failure<TypeError>(config), "Training config 'data' must be an object, got list.");
  config = minimal();
  config["data"]["dataset_dirs"] = "datasets/one";
  EXPECT_EQ(failure<TypeError>(config), "dataset_dirs must be a list, got str.");
  config = minimal();
  config["model"] = "big";
  EXPECT_EQ(failure<TypeError>(config), "Training config 'model' must be an object, got str.");
  write_json(config_path(), Json::array());
  EXPECT_EQ(message_of<TypeError>([&] { load_config(config_path(), version_); }), "Training config must be a dict.");
  config = minimal();
  config["training"]["epochs"] = "many";
  EXPECT_EQ(failure(config), "Training config 'training' field 'epochs' must be an integer, got 'many'.");
}

TEST_F(ConfigLoaderTest, MissingFileAndUnknownTierPassThrough) {
  fs::remove(config_path());
  EXPECT_THROW(load_config(config_path(), version_), FileNotFoundError);
  Json config = minimal();
  config["model_tier"] = "Giant";
  EXPECT_EQ(failure(config),
            "Unknown v1 model tier 'Giant'. Supported tiers: nano_zelvik, micro_zelvik, tiny_zelvik, small_zelvik, "
            "medium_zelvik, large_zelvik.");
}

// ---------------------------------------------------------------------------------------------
// Keybinds.

TEST_F(ConfigLoaderTest, KeybindsComeFromInlineThenFileThenTheBuiltInList) {
  // Inline wins: the named file does not even have to exist.
  Json config = minimal();
  config["keybinds_json"] = "missing.json";
  config["keybinds"] = Json::array({three_sections()[0]});
  TrainingConfig cfg = load(config);
  ASSERT_EQ(cfg.keybinds.size(), 1u);
  EXPECT_EQ(cfg.keybinds[0].section_name, "buttons");
  EXPECT_EQ(cfg.model.capability_feature_dim, 1);

  // The file, relative to the configuration's directory (not the working directory).
  config = minimal();
  write_json(base_ / "sub" / "binds.json", Json::array({three_sections()[1], three_sections()[2]}));
  config["keybinds_json"] = "sub/binds.json";
  cfg = load(config);
  ASSERT_EQ(cfg.keybinds.size(), 2u);
  EXPECT_EQ(cfg.keybinds[0].section_name, "look");

  // Neither: the built-in list, which is empty.
  for (const Json& module : {Json(nullptr), Json("recorder.keybinds"), Json(" recorder.keybinds ")}) {
    config = minimal();
    config.erase("keybinds_json");
    if (!module.is_null()) config["keybinds_module"] = module;
    cfg = load(config);
    EXPECT_TRUE(cfg.keybinds.empty());
    EXPECT_EQ(cfg.model.capability_feature_dim, 0);
  }
  config = minimal();
  config["keybinds_json"] = "  ";
  EXPECT_TRUE(load(config).keybinds.empty());
}

TEST_F(ConfigLoaderTest, KeybindFailures) {
  Json config = minimal();
  config["keybinds"] = {{"section_name", "x"}};
  EXPECT_EQ(failure<TypeError>(config), "Loaded keybinds must be a list, got dict.");
  config["keybinds"] = "buttons";
  EXPECT_EQ(failure<TypeError>(config), "Loaded keybinds must be a list, got str.");

  // The keybind reader's own errors pass through unchanged.
  config["keybinds"] = Json::array();
  EXPECT_EQ(failure(config), "At least one keybind section is required.");

  config = minimal();
  config["keybinds_json"] = "nowhere.json";
  EXPECT_NE(failure<FileNotFoundError>(config).find("nowhere.json"), std::string::npos);

  config = minimal();
  config.erase("keybinds_json");
  config["keybinds_module"] = "game.keys";
  EXPECT_NE(failure(config).find("'game.keys'"), std::string::npos);
}

TEST_F(ConfigLoaderTest, DataChecksRunBeforeAnyKeybindFileIsRead) {
  Json config = minimal();
  config["keybinds_json"] = "nowhere.json";
  config["data"]["use_motion_features"] = true;
  config["data"]["use_temporal_features"] = false;
  EXPECT_EQ(failure(config), "use_motion_features requires use_temporal_features=true.");
}

TEST_F(ConfigLoaderTest, TheShippedDefaultConfigurationLoadsOnceItsDatasetsAreNamed) {
  // What a new project holds: the default configuration copied byte for byte, keybinds beside it.
  // It names no datasets yet, and says so rather than training on nothing.
  fs::copy_file(testing::SOURCE_V1_DIR / "default_config.json", config_path(), fs::copy_options::overwrite_existing);
  EXPECT_EQ(message_of<LookupError>([&] { load_config(config_path(), version_); }),
            "Training config is missing 'data'.");

  Json config = read_json_file(testing::SOURCE_V1_DIR / "default_config.json");
  config["data"] = {{"dataset_dirs", Json::array()}};
  const TrainingConfig cfg = load(config);
  EXPECT_EQ(cfg.model_tier, normalize_tier_id(config.at("model_tier").get<std::string>()));
  EXPECT_TRUE(cfg.data.dataset_dirs.empty());
  EXPECT_EQ(cfg.keybinds.size(), 3u);
}

}  // namespace
}  // namespace ldv::models::v1
