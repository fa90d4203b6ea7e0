#pragma once
// A private copy of the shipped v1 data files, so each test can change a tier or the default
// training settings without touching the source tree.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/json.h"
#include "common/paths.h"
#include "models/registry.h"
#include "tests/project_system/store_test_support.h"

namespace ldv::models::v1::testing {

namespace fs = std::filesystem;

inline const fs::path SOURCE_V1_DIR = fs::path(LDV_TEST_SOURCE_ROOT) / "models" / "v1";

inline void write_json(const fs::path& path, const Json& value) {
  test::write_text(path, to_pretty_json(value));
}

// Runs `action`, expecting an ldv::Error of type E; gives its message ("" and a failure otherwise).
template <class E, class Action>
std::string message_of(Action&& action) {
  try {
    action();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception type: " << e.what();
    return "";
  }
  ADD_FAILURE() << "no exception thrown";
  return "";
}

// An install root holding a copy of models/v1's JSON files; the registry points at it.
class V1InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path v1 = install_.path() / "models" / "v1";
    fs::create_directories(v1 / "tiers");
    fs::create_directories(v1 / "training");
    for (const auto& entry : fs::directory_iterator(SOURCE_V1_DIR / "tiers")) {
      if (entry.path().extension() == ".json") fs::copy_file(entry.path(), v1 / "tiers" / entry.path().filename());
    }
    fs::copy_file(SOURCE_V1_DIR / "training" / "default_training.json", v1 / "training" / "default_training.json");
    fs::copy_file(SOURCE_V1_DIR / "default_config.json", v1 / "default_config.json");
    paths::set_roots_for_testing(install_.path(), data_.path());
    version_ = get_model_version("v1");
  }

  fs::path tier_path(const std::string& id) const { return version_.tiers_dir() / (id + ".json"); }
  Json read_tier(const std::string& id) const { return read_json_file(tier_path(id)); }
  void write_tier(const std::string& id, const Json& tier) const { write_json(tier_path(id), tier); }
  Json read_defaults() const { return read_json_file(version_.default_training_path()); }
  void write_defaults(const Json& defaults) const { write_json(version_.default_training_path(), defaults); }

  test::TempDir install_;
  test::TempDir data_;
  ModelVersion version_;
};

}  // namespace ldv::models::v1::testing
