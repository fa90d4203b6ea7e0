// The training screen's load and save of a project's config.json.
#include "desktop_app/services/training_config.h"

#include <gtest/gtest.h>

#include "models/v1/tiers/tiers.h"
#include "models/v1/training/config/config_loader.h"
#include "project_system/projects.h"
#include "tests/models/v1/config/config_test_support.h"

namespace ldv::services {
namespace {

namespace fs = std::filesystem;
using models::v1::testing::message_of;

class TrainingConfigServiceTest : public models::v1::testing::V1InstallTest {
 protected:
  projects::Project project(const std::string& model_version = "v1") const {
    projects::Project p;
    p.root = projects_.path() / "my_game";
    p.metadata.name = "My Game";
    p.metadata.slug = "my_game";
    p.metadata.model_version = model_version;
    return p;
  }
  Json default_tier() const {
    return models::v1::resolve_tier_config(std::string(models::v1::DEFAULT_TIER_ID), version_);
  }

  test::TempDir projects_;
};

TEST_F(TrainingConfigServiceTest, WithoutAProjectTheVersionDefaultIsResolved) {
  Json default_config = read_json_file(version_.default_config_path);
  default_config["training"] = {{"epochs", 3}};
  models::v1::testing::write_json(version_.default_config_path, default_config);
  const Json loaded = load_default_training_config(nullptr);
  EXPECT_EQ(loaded, models::v1::deep_merge(default_tier(), default_config));
  EXPECT_EQ(loaded.at("training").at("epochs"), 3);
  EXPECT_EQ(loaded.at("training").at("batch_size"), default_tier().at("training").at("batch_size"));

  fs::remove(version_.default_config_path);
  EXPECT_EQ(load_default_training_config(nullptr), default_tier());
}

TEST_F(TrainingConfigServiceTest, AProjectFileIsMergedOverItsTier) {
  const projects::Project p = project();
  const Json file = {{"model_tier", "small_zelvik"}, {"data", {{"dataset_dirs", {"datasets/a"}}}}};
  save_training_config(p, file);
  const Json small = models::v1::resolve_tier_config("small_zelvik", version_);
  const Json loaded = load_default_training_config(&p);
  EXPECT_EQ(loaded, models::v1::deep_merge(small, file));
  EXPECT_EQ(loaded.at("data").at("dataset_dirs"), Json({"datasets/a"}));
  EXPECT_EQ(loaded.at("model"), small.at("model"));

  // A file without a tier comes back as written.
  const Json plain = {{"data", {{"context_len", 4}}}, {"note", "ü"}};
  save_training_config(p, plain);
  EXPECT_EQ(load_default_training_config(&p), plain);
}

TEST_F(TrainingConfigServiceTest, AProjectWithoutConfigGetsTheDefaultTier) {
  const projects::Project p = project();
  EXPECT_EQ(load_default_training_config(&p), default_tier());
}

TEST_F(TrainingConfigServiceTest, FailuresReachTheCaller) {
  EXPECT_EQ(message_of<ValueError>([&] {
              const projects::Project p = project("v2");
              load_default_training_config(&p);
            }),
            "Unknown model version 'v2'. Supported versions: v1.");

  const projects::Project p = project();
  test::write_text(p.config_path(), "{ not json");
  EXPECT_THROW(load_default_training_config(&p), ValueError);

  save_training_config(p, {{"model_tier", "mega"}});
  EXPECT_THROW(load_default_training_config(&p), ValueError);
}

TEST_F(TrainingConfigServiceTest, SaveWritesTheFileLayoutInPlace) {
  const projects::Project p = project();
  ASSERT_FALSE(fs::exists(p.root));
  const Json config = {{"model_tier", "nano_zelvik"},
                       {"data", {{"dataset_dirs", {"datasets/Zürich run"}}, {"feature_dtype", "float16"}}},
                       {"training", {{"learning_rate", 0.0003}, {"epochs", 5}, {"empty", Json::object()}}},
                       {"keybinds", Json::array()},
                       {"label", "日本語 ✓"}};
  const fs::path written = save_training_config(p, config);
  EXPECT_EQ(written, p.root / "config.json");
  EXPECT_EQ(test::read_text(written),
            "{\n"
            "  \"model_tier\": \"nano_zelvik\",\n"
            "  \"data\": {\n"
            "    \"dataset_dirs\": [\n"
            "      \"datasets/Zürich run\"\n"
            "    ],\n"
            "    \"feature_dtype\": \"float16\"\n"
            "  },\n"
            "  \"training\": {\n"
            "    \"learning_rate\": 0.0003,\n"
            "    \"epochs\": 5,\n"
            "    \"empty\": {}\n"
            "  },\n"
            "  \"keybinds\": [],\n"
            "  \"label\": \"日本語 ✓\"\n"
            "}\n");

  // In place: a second name for the same file sees the new content (a rename would leave it
  // holding the old bytes), and no temporary file is left behind.
  const fs::path other_name = projects_.path() / "link.json";
  fs::create_hard_link(written, other_name);
  save_training_config(p, {{"epochs", 1}});
  EXPECT_EQ(test::read_text(other_name), "{\n  \"epochs\": 1\n}\n");
  EXPECT_EQ(test::tree_listing(p.root), (std::set<std::string>{"config.json"}));
}

}  // namespace
}  // namespace ldv::services
