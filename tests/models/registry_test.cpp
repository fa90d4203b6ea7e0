#include "models/registry.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/paths.h"
#include "tests/project_system/store_test_support.h"

namespace ldv::models {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { paths::set_roots_for_testing(install_.path(), data_.path()); }

  test::TempDir install_;
  test::TempDir data_;
};

TEST_F(RegistryTest, NormalisesTheIdAndPointsAtTheVersionDirectory) {
  for (const std::string id : {"v1", "V1", "  V1 ", "\tv1\n"}) {
    SCOPED_TRACE(id);
    const ModelVersion version = get_model_version(id);
    EXPECT_EQ(version.version, "v1");
    EXPECT_EQ(version.package, "models.v1");
    EXPECT_EQ(version.default_config_path, install_.path() / "models" / "v1" / "default_config.json");
  }
}

TEST_F(RegistryTest, UnknownIdsNameTheArgumentAsPassedAndTheSupportedSet) {
  const struct {
    std::string id;
    std::string message;
  } cases[] = {
      {"v2", "Unknown model version 'v2'. Supported versions: v1."},
      {" V2 ", "Unknown model version ' V2 '. Supported versions: v1."},
      {"", "Unknown model version ''. Supported versions: v1."},
      {"v1.0", "Unknown model version 'v1.0'. Supported versions: v1."},
      {"it's", "Unknown model version \"it's\". Supported versions: v1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    try {
      get_model_version(c.id);
      ADD_FAILURE() << "accepted " << c.id;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(RegistryTest, AvailableVersionsAreTheSortedSupportedSet) {
  EXPECT_EQ(available_model_versions(), std::vector<std::string>{"v1"});
}

TEST(RegistrySourceTree, DefaultConfigPathOfTheSourceTreeExists) {
  test::TempDir data;
  paths::set_roots_for_testing(LDV_TEST_SOURCE_ROOT, data.path());
  EXPECT_TRUE(std::filesystem::is_regular_file(get_model_version("v1").default_config_path));
}

}  // namespace
}  // namespace ldv::models
