// The tier catalogue: loading by id, the validation rules with their messages, and how a tier
// and the default training settings combine into a resolved configuration.
#include "models/v1/tiers/tiers.h"

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "tests/models/v1/config/config_test_support.h"

namespace ldv::models::v1 {
namespace {

namespace fs = std::filesystem;

using testing::message_of;
using testing::V1InstallTest;

const std::string SUPPORTED =
    "Supported tiers: nano_zelvik, micro_zelvik, tiny_zelvik, small_zelvik, medium_zelvik, large_zelvik.";

// ---------------------------------------------------------------------------------------------
// The data files that ship with the program.

class ShippedTiersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::set_roots_for_testing(LDV_TEST_SOURCE_ROOT, data_.path());
    version_ = get_model_version("v1");
  }
  test::TempDir data_;
  ModelVersion version_;
};

TEST_F(ShippedTiersTest, RegistryLeadsToTheVersionDataFiles) {
  EXPECT_EQ(version_.version_dir, fs::path(LDV_TEST_SOURCE_ROOT) / "models" / "v1");
  EXPECT_EQ(version_.tiers_dir(), version_.version_dir / "tiers");
  EXPECT_EQ(version_.default_training_path(), version_.version_dir / "training" / "default_training.json");
}

TEST_F(ShippedTiersTest, EveryTierListsInOrderAndResolvesWithItsAuxiliaryPresets) {
  const std::vector<TierSummary> tiers = list_model_tiers(version_);
  ASSERT_EQ(tiers.size(), TIER_ORDER.size());
  const struct {
    double next_feature;
    double inverse_dynamics;
  } presets[] = {{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.03, 0.05}, {0.05, 0.1}, {0.05, 0.1}};
  for (size_t i = 0; i < tiers.size(); ++i) {
    SCOPED_TRACE(tiers[i].id);
    EXPECT_EQ(tiers[i].id, TIER_ORDER[i]);
    EXPECT_FALSE(tiers[i].label.empty());
    EXPECT_FALSE(tiers[i].tier_config_version.empty());
    const Json resolved = resolve_tier_config(tiers[i].id, version_);
    EXPECT_EQ(resolved.at("training").at("next_feature_loss_weight").get<double>(), presets[i].next_feature);
    EXPECT_EQ(resolved.at("training").at("inverse_dynamics_loss_weight").get<double>(),
              presets[i].inverse_dynamics);
  }
  EXPECT_NO_THROW(load_default_training_config(version_));
}

// ---------------------------------------------------------------------------------------------
// Loading by id.

using TierLoadingTest = V1InstallTest;

TEST_F(TierLoadingTest, IdIsMatchedAfterTrimmingAndLowerCasing) {
  Json nano = read_tier("nano_zelvik");
  nano["label"] = "Marked nano";
  write_tier("nano_zelvik", nano);
  for (const std::string id : {"nano_zelvik", "NANO_ZELVIK", "  Nano_Zelvik\t"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(load_tier_config(id, version_).at("label"), "Marked nano");
    EXPECT_EQ(tier_summary(id, version_), (TierSummary{"nano_zelvik", "Marked nano", "1.0"}));
  }
  EXPECT_EQ(available_tier_ids(), std::vector<std::string>(TIER_ORDER.begin(), TIER_ORDER.end()));
}

TEST_F(TierLoadingTest, UnknownIdsAreNamedAsPassed) {
  for (const std::string id : {"giant_zelvik", " Giant ", "", "nano"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(message_of<ValueError>([&] { load_tier_config(id, version_); }),
              "Unknown v1 model tier " + quoted_literal(std::string_view(id)) + ". " + SUPPORTED);
    EXPECT_EQ(message_of<ValueError>([&] { resolve_tier_config(id, version_); }),
              "Unknown v1 model tier " + quoted_literal(std::string_view(id)) + ". " + SUPPORTED);
  }
}

TEST_F(TierLoadingTest, MissingFilesNameTheirPath) {
  fs::remove(tier_path("tiny_zelvik"));
  EXPECT_NE(message_of<FileNotFoundError>([&] { load_tier_config("tiny_zelvik", version_); })
                .find(path_text(tier_path("tiny_zelvik"))),
            std::string::npos);
  // One unreadable tier fails the whole list.
  EXPECT_THROW(list_model_tiers(version_), FileNotFoundError);

  fs::remove(version_.default_training_path());
  EXPECT_NE(message_of<FileNotFoundError>([&] { resolve_tier_config("nano_zelvik", version_); })
                .find(path_text(version_.default_training_path())),
            std::string::npos);
}

TEST_F(TierLoadingTest, TheIdInsideTheFileIsTheOneUsed) {
  Json micro = read_tier("micro_zelvik");
  micro["id"] = " tiny_zelvik ";
  write_tier("micro_zelvik", micro);
  EXPECT_EQ(tier_summary("micro_zelvik", version_).id, "tiny_zelvik");
  EXPECT_EQ(resolve_tier_config("micro_zelvik", version_).at("model_tier"), "tiny_zelvik");
}

TEST_F(TierLoadingTest, DefaultTrainingFileIsValidatedUnderItsPath) {
  Json defaults = read_defaults();
  defaults["epochs"] = 0;
  write_defaults(defaults);
  const std::string expected =
      path_text(version_.default_training_path()) + " field 'epochs' must be >= 1, got 0.";
  EXPECT_EQ(message_of<ValueError>([&] { load_default_training_config(version_); }), expected);
  // Every tier with a training block is checked against the defaults it is merged into.
  EXPECT_EQ(message_of<ValueError>([&] { load_tier_config("nano_zelvik", version_); }), expected);
}

// ---------------------------------------------------------------------------------------------
// validate_tier_config: each rule, in order.

using TierValidationTest = V1InstallTest;

TEST_F(TierValidationTest, EachRuleHasItsMessage) {
  const struct {
    const char* name;
    std::function<void(Json&)> change;
    std::string message;
  } cases[] = {
      {"id missing", [](Json& t) { t.erase("id"); }, "Tier config is missing 'id'."},
      {"id blank", [](Json& t) { t["id"] = "   "; }, "Tier config is missing 'id'."},
      {"id unknown", [](Json& t) { t["id"] = "mega_zelvik"; }, "Tier config id 'mega_zelvik' is not registered."},
      {"id wrong case", [](Json& t) { t["id"] = "Nano_Zelvik"; }, "Tier config id 'Nano_Zelvik' is not registered."},
      {"id not text", [](Json& t) { t["id"] = 7; }, "Tier config id '7' is not registered."},
      {"label missing", [](Json& t) { t.erase("label"); }, "Tier 'nano_zelvik' is missing a label."},
      {"label blank", [](Json& t) { t["label"] = " \t"; }, "Tier 'nano_zelvik' is missing a label."},
      {"label not text", [](Json& t) { t["label"] = 5; }, "Tier 'nano_zelvik' is missing a label."},
      {"version blank", [](Json& t) { t["tier_config_version"] = ""; },
       "Tier 'nano_zelvik' is missing tier_config_version."},
      {"data not object", [](Json& t) { t["data"] = Json::array(); },
       "Tier 'nano_zelvik' must define data and model objects."},
      {"model missing", [](Json& t) { t.erase("model"); }, "Tier 'nano_zelvik' must define data and model objects."},
      {"context_len missing", [](Json& t) { t["data"].erase("context_len"); },
       "Tier 'nano_zelvik' context_len must be positive."},
      {"context_len zero", [](Json& t) { t["data"]["context_len"] = 0; },
       "Tier 'nano_zelvik' context_len must be positive."},
      {"max_seq_len short", [](Json& t) { t["data"]["context_len"] = 64; t["model"]["max_seq_len"] = 32; },
       "Tier 'nano_zelvik' max_seq_len must be >= context_len."},
      {"max_seq_len missing", [](Json& t) { t["model"].erase("max_seq_len"); },
       "Tier 'nano_zelvik' max_seq_len must be >= context_len."},
      {"offset negative", [](Json& t) { t["data"]["action_target_offset"] = -1; },
       "Tier 'nano_zelvik' action_target_offset must be non-negative."},
      {"training not object", [](Json& t) { t["training"] = "fast"; },
       "Tier 'nano_zelvik' training override must be an object."},
      {"training batch_size zero", [](Json& t) { t["training"]["batch_size"] = 0; },
       "tier 'nano_zelvik' field 'batch_size' must be >= 1, got 0."},
      {"training device blank", [](Json& t) { t["training"]["device"] = "  "; },
       "tier 'nano_zelvik' field 'device' must be non-empty."},
      {"earlier rule wins", [](Json& t) { t.erase("label"); t["data"] = 1; },
       "Tier 'nano_zelvik' is missing a label."},
  };
  const Json valid = read_tier("nano_zelvik");
  EXPECT_NO_THROW(validate_tier_config(valid, version_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json tier = valid;
    c.change(tier);
    EXPECT_EQ(message_of<ValueError>([&] { validate_tier_config(tier, version_); }), c.message);
  }
  EXPECT_EQ(message_of<ValueError>([&] { validate_tier_config(Json::array(), version_); }),
            "Tier config is missing 'id'.");
}

TEST_F(TierValidationTest, ABrokenTrainingOverrideFailsEveryUseOfTheTier) {
  Json small = read_tier("small_zelvik");
  small["training"]["batch_size"] = 0;
  write_tier("small_zelvik", small);
  const std::string expected = "tier 'small_zelvik' field 'batch_size' must be >= 1, got 0.";
  EXPECT_EQ(message_of<ValueError>([&] { load_tier_config("small_zelvik", version_); }), expected);
  EXPECT_EQ(message_of<ValueError>([&] { tier_summary("small_zelvik", version_); }), expected);
  EXPECT_EQ(message_of<ValueError>([&] { resolve_tier_config("Small_Zelvik", version_); }), expected);
  EXPECT_EQ(message_of<ValueError>([&] { list_model_tiers(version_); }), expected);
}

// ---------------------------------------------------------------------------------------------
// validate_training_config.

const std::vector<std::pair<std::string, long long>> INTEGER_FIELDS = {
    {"epochs", 1},       {"batch_size", 1}, {"num_workers", 0}, {"log_interval", 1}, {"save_every_epochs", 1},
    {"seed", 0},         {"gradient_accumulation_steps", 1}};
const std::vector<std::pair<std::string, std::string>> REAL_FIELDS = {
    {"learning_rate", "0.0"},
    {"weight_decay", "0.0"},
    {"grad_clip", "0.0"},
    {"binary_pos_weight_cap", "1.0"},
    {"mouse_huber_beta", "0.0"},
    {"binary_threshold_beta", "0.0"},
    {"binary_threshold_max_pred_rate_factor", "0.0"},
    {"binary_threshold_max_pred_rate_floor", "0.0"},
    {"binary_threshold_min_precision", "0.0"}};

class TrainingValidationTest : public V1InstallTest {
 protected:
  std::string failure(const Json& config, std::string_view source = DEFAULT_TRAINING_SOURCE) {
    return message_of<ValueError>([&] { validate_training_config(config, source); });
  }
};

TEST_F(TrainingValidationTest, EveryRequiredFieldIsNamedWhenMissing) {
  const Json valid = read_defaults();
  EXPECT_NO_THROW(validate_training_config(valid));
  std::vector<std::string> required;
  for (const auto& [field, minimum] : INTEGER_FIELDS) required.push_back(field);
  for (const auto& [field, minimum] : REAL_FIELDS) required.push_back(field);
  for (const auto& field : required) {
    SCOPED_TRACE(field);
    Json config = valid;
    config.erase(field);
    EXPECT_EQ(failure(config), "training config is missing '" + field + "'.");
  }
  EXPECT_EQ(failure(Json::array(), "tier 'x'"), "tier 'x' must be an object.");
}

TEST_F(TrainingValidationTest, ValuesBelowTheMinimumAreReportedWithBoth) {
  const Json valid = read_defaults();
  for (const auto& [field, minimum] : INTEGER_FIELDS) {
    SCOPED_TRACE(field);
    Json config = valid;
    config[field] = minimum - 1;
    EXPECT_EQ(failure(config, "my source"), "my source field '" + field + "' must be >= " +
                                                std::to_string(minimum) + ", got " + std::to_string(minimum - 1) +
                                                ".");
    config[field] = minimum;
    EXPECT_NO_THROW(validate_training_config(config));
  }
  for (const auto& [field, minimum] : REAL_FIELDS) {
    SCOPED_TRACE(field);
    Json config = valid;
    config[field] = std::stod(minimum) - 0.5;
    EXPECT_EQ(failure(config), "training config field '" + field + "' must be >= " + minimum + ", got " +
                                   format_float(std::stod(minimum) - 0.5) + ".");
  }
}

TEST_F(TrainingValidationTest, ConversionsAndTextFields) {
  const Json valid = read_defaults();
  const struct {
    const char* name;
    const char* field;
    Json value;
    std::string message;  // empty: accepted
  } cases[] = {
      // Integers are truncated toward zero before the comparison and printed truncated.
      {"real batch size", "batch_size", 0.9, "training config field 'batch_size' must be >= 1, got 0."},
      {"negative real seed", "seed", -1.5, "training config field 'seed' must be >= 0, got -1."},
      {"integer text", "epochs", "3", ""},
      {"real equal to minimum", "binary_pos_weight_cap", 1, ""},
      {"nan", "learning_rate", std::numeric_limits<double>::quiet_NaN(),
       "training config field 'learning_rate' must be >= 0.0, got nan."},
      {"infinity", "grad_clip", std::numeric_limits<double>::infinity(),
       "training config field 'grad_clip' must be >= 0.0, got inf."},
      {"device blank", "device", " \t ", "training config field 'device' must be non-empty."},
      {"device empty", "device", "", "training config field 'device' must be non-empty."},
      {"checkpoint_dir blank", "checkpoint_dir", "  ", "training config field 'checkpoint_dir' must be non-empty."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json config = valid;
    config[c.field] = c.value;
    if (c.message.empty()) {
      EXPECT_NO_THROW(validate_training_config(config));
    } else {
      EXPECT_EQ(failure(config), c.message);
    }
  }
  Json no_device = valid;
  no_device.erase("device");
  EXPECT_EQ(failure(no_device), "training config field 'device' must be non-empty.");
  Json no_dir = valid;
  no_dir.erase("checkpoint_dir");
  EXPECT_EQ(failure(no_dir), "training config field 'checkpoint_dir' must be non-empty.");
  // The first failing rule reports, in the fixed field order.
  Json two = valid;
  two["grad_clip"] = -1.0;
  two.erase("seed");
  EXPECT_EQ(failure(two), "training config is missing 'seed'.");
}

// ---------------------------------------------------------------------------------------------
// resolve_tier_config.

using TierResolutionTest = V1InstallTest;

TEST_F(TierResolutionTest, BuildsTheCompleteConfigurationInItsKeyOrder) {
  Json tiny = read_tier("tiny_zelvik");
  tiny["training"] = {{"learning_rate", 0.001}, {"custom_key", "kept"}};
  write_tier("tiny_zelvik", tiny);
  Json defaults = read_defaults();
  defaults["checkpoint_dir"] = "runs/tiny";
  write_defaults(defaults);

  const Json resolved = resolve_tier_config(" TINY_zelvik ", version_);
  std::vector<std::string> keys;
  for (const auto& [key, value] : resolved.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"model_version", "model_tier", "tier_config_version", "data", "model",
                                            "training", "keybinds_json"}));
  EXPECT_EQ(resolved.at("model_version"), "v1");
  EXPECT_EQ(resolved.at("model_tier"), "tiny_zelvik");
  EXPECT_EQ(resolved.at("tier_config_version"), tiny.at("tier_config_version"));
  EXPECT_EQ(resolved.at("keybinds_json"), "keybinds.json");
  EXPECT_EQ(resolved.at("model"), tiny.at("model"));

  Json expected_data = tiny.at("data");
  expected_data["dataset_dirs"] = Json::array();
  EXPECT_EQ(resolved.at("data"), expected_data);

  // The defaults, updated key by key by the tier's own block.
  Json expected_training = defaults;
  expected_training["learning_rate"] = 0.001;
  expected_training["custom_key"] = "kept";
  EXPECT_EQ(resolved.at("training"), expected_training);
}

TEST_F(TierResolutionTest, TierTrainingBlocksReplaceWholeValuesAndKeepTierDatasetDirs) {
  Json nano = read_tier("nano_zelvik");
  nano.erase("training");
  nano["data"]["dataset_dirs"] = {"a", "b"};
  write_tier("nano_zelvik", nano);
  Json defaults = read_defaults();
  defaults["extra"] = {{"x", 1}, {"y", 2}};
  write_defaults(defaults);

  Json resolved = resolve_tier_config("nano_zelvik", version_);
  EXPECT_EQ(resolved.at("training"), defaults);
  EXPECT_EQ(resolved.at("data").at("dataset_dirs"), Json({"a", "b"}));

  // One level only: an object in the tier's block replaces the default's object whole.
  nano["training"] = {{"extra", {{"x", 5}}}};
  write_tier("nano_zelvik", nano);
  resolved = resolve_tier_config("nano_zelvik", version_);
  EXPECT_EQ(resolved.at("training").at("extra"), Json({{"x", 5}}));
}

}  // namespace
}  // namespace ldv::models::v1
