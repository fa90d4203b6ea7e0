#include "tests/models/v1/features/features_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "common/fs.h"
#include "models/v1/features/hub_cache.h"
#include "tests/models/v1/features/test_weights.h"

namespace ldv::models::v1::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / ("ldv_features_" + std::to_string(random()));
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code code;
  fs::remove_all(path_, code);
}

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

std::string test_config_json() {
  return R"({
  "architecture": "vit_small_patch16_dinov3",
  "num_classes": 0,
  "num_features": 384,
  "global_pool": "avg",
  "pretrained_cfg": {
    "tag": "lvd1689m",
    "custom_load": false,
    "input_size": [3, 256, 256],
    "fixed_input_size": false,
    "interpolation": "bicubic",
    "crop_pct": 1.0,
    "crop_mode": "center",
    "mean": [0.485, 0.456, 0.406],
    "std": [0.229, 0.224, 0.225],
    "num_classes": 0,
    "pool_size": null,
    "first_conv": "patch_embed.proj",
    "classifier": "head"
  }
})";
}

namespace {

std::unique_ptr<FeatureWorld>& world_slot() {
  static std::unique_ptr<FeatureWorld> world;
  return world;
}

class WorldCleanup : public ::testing::Environment {
 public:
  void TearDown() override { FeatureWorld::tear_down(); }
};

[[maybe_unused]] ::testing::Environment* const cleanup = ::testing::AddGlobalTestEnvironment(new WorldCleanup);

}  // namespace

FeatureWorld& FeatureWorld::get() {
  auto& slot = world_slot();
  if (!slot) slot.reset(new FeatureWorld());
  return *slot;
}

void FeatureWorld::tear_down() { world_slot().reset(); }

FeatureWorld::FeatureWorld() {
  fixture_ = read_json_file(fs::path(LDV_TEST_SOURCE_ROOT) / "tests/models/v1/features/data/backbone_fixture.json");
  seed_ = fixture_.at("seed").get<std::uint64_t>();
  weights_file_ = root() / "seeded_model.safetensors";
  write_seeded_weights(weights_file_, seed_);
  weights_ = std::make_shared<const std::string>(read_file_bytes(weights_file_));

  server_ = std::make_unique<HubTestServer>();
  server_->add_file(TEST_REPO, "model.safetensors", weights_, true, WEIGHTS_ETAG);
  server_->add_file(TEST_REPO, "config.json", std::make_shared<const std::string>(test_config_json()), false,
                    CONFIG_ETAG);

  warm_cache_ = root() / "warm_cache";
  ScopedEnv env(hub_env(warm_cache_));
  hub_download(TEST_REPO, "config.json");
  hub_download(TEST_REPO, "model.safetensors");
}

std::map<std::string, std::optional<std::string>> FeatureWorld::hub_env(const fs::path& cache, bool offline) const {
  return {
      {"HF_HUB_CACHE", cache.string()},
      {"HF_HOME", (root() / "hf_home").string()},
      {"HF_ENDPOINT", server_ ? server_->endpoint() : std::string("http://127.0.0.1:9")},
      {"HF_HUB_OFFLINE", offline ? std::optional<std::string>("1") : std::nullopt},
      {"HF_TOKEN", std::nullopt},
      {"HF_TOKEN_PATH", std::nullopt},
      {"HUGGINGFACE_HUB_CACHE", std::nullopt},
  };
}

double max_abs_difference(const float* values, const Json& expected, std::size_t stride, std::size_t count) {
  double worst = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    worst = std::max(worst, std::abs(static_cast<double>(values[i * stride]) - expected.at(i).get<double>()));
  }
  return worst;
}

}  // namespace ldv::models::v1::testing
