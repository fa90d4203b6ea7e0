// Carrying a feature cache over to a subset of samples (dataset optimisation's copier).
#include <gtest/gtest.h>

#include <unistd.h>

#include <ATen/ATen.h>

#include <filesystem>

#include "common/errors.h"
#include "models/io/archive.h"
#include "models/v1/features/feature_file.h"

namespace ldv::models::v1 {
namespace {
namespace fs = std::filesystem;

TEST(FeatureRowCopy, WritesTheChosenRowsInOrderAndRefusesBadInput) {
  const fs::path dir = fs::temp_directory_path() / ("ldv_rowcopy_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const at::Tensor features = at::arange(5 * 3, at::kFloat).reshape({5, 3});
  io::save_archive(dir / "features.pt", io::ArchiveValue(features));

  copy_feature_rows(dir / "features.pt", dir / "out.pt", {4, 1, 1});
  const io::ArchiveValue copied = io::load_archive(dir / "out.pt");
  ASSERT_TRUE(copied.is_tensor());
  EXPECT_TRUE(at::equal(copied.as_tensor(), features.index_select(0, at::tensor({4, 1, 1}, at::kLong))));

  EXPECT_THROW(copy_feature_rows(dir / "features.pt", dir / "bad.pt", {5}), ValueError);
  EXPECT_FALSE(fs::exists(dir / "bad.pt"));
  io::save_archive(dir / "vector.pt", io::ArchiveValue(at::zeros({4})));
  EXPECT_THROW(copy_feature_rows(dir / "vector.pt", dir / "bad.pt", {0}), ValueError);
  EXPECT_THROW(copy_feature_rows(dir / "missing.pt", dir / "bad.pt", {0}), FileNotFoundError);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ldv::models::v1
