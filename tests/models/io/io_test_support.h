#pragma once
// Shared helpers of the model I/O tests: checked-in fixtures and a scratch directory per test.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/fs.h"

namespace ldv::models::io::test {

inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(LDV_TEST_SOURCE_ROOT) / "tests" / "models" / "io" / "data" / name;
}

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = std::filesystem::temp_directory_path() /
           ("ldv_io_" + std::to_string(stamp));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

  std::filesystem::path dir_;
};

}  // namespace ldv::models::io::test
