#pragma once
// Shared ground for the feature tests: temporary directories, scoped environment variables, and
// one "world" per test process holding the seeded weights, a local stand-in Hub serving them, a
// warm Hub cache, and the reference fixture written by reference_vit.py.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "models/v1/features/frozen_feature_extractor.h"
#include "tests/models/v1/features/hub_test_server.h"

namespace ldv::models::v1::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, for nullopt, unsets) variables and restores the previous values on destruction.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values);
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) : ScopedEnv(std::map{std::pair{name, value}}) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

inline constexpr const char* TEST_REPO = "timm/vit_small_patch16_dinov3.lvd1689m";
inline constexpr const char* WEIGHTS_ETAG = "5eed5eed0000000000000000000000000000000000000000000000000000beef";
inline constexpr const char* CONFIG_ETAG = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";

// The published configuration's shape (values of the preprocessing the backbone was trained with).
std::string test_config_json();

class FeatureWorld {
 public:
  static FeatureWorld& get();
  static void tear_down();

  const Json& fixture() const { return fixture_; }
  std::uint64_t seed() const { return seed_; }
  const std::filesystem::path& weights_file() const { return weights_file_; }
  std::uint64_t weights_size() const { return weights_->size(); }
  HubTestServer& server() { return *server_; }
  const std::filesystem::path& root() const { return root_.path(); }
  // A Hub cache that already holds config.json and model.safetensors.
  const std::filesystem::path& warm_cache() const { return warm_cache_; }

  // Points the Hub variables at the stand-in server and `cache` (HF_HOME inside the temp root).
  std::map<std::string, std::optional<std::string>> hub_env(const std::filesystem::path& cache,
                                                           bool offline = false) const;

 private:
  FeatureWorld();

  TempDir root_;
  Json fixture_;
  std::uint64_t seed_ = 0;
  std::filesystem::path weights_file_;
  std::shared_ptr<const std::string> weights_;
  std::unique_ptr<HubTestServer> server_;
  std::filesystem::path warm_cache_;
};

// Largest absolute difference between a float vector and a JSON array of numbers.
double max_abs_difference(const float* values, const Json& expected, std::size_t stride, std::size_t count);

// A suite sharing one extractor over the warm hub cache: loading it costs seconds.
class WarmExtractorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ScopedEnv env(FeatureWorld::get().hub_env(FeatureWorld::get().warm_cache()));
    extractor_ = new FrozenFeatureExtractor([](const std::string&) {});
  }
  static void TearDownTestSuite() {
    delete extractor_;
    extractor_ = nullptr;
  }
  static inline FrozenFeatureExtractor* extractor_ = nullptr;
};

}  // namespace ldv::models::v1::testing
