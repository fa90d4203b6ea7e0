// ldv_test_hub_cache DIR: writes the seeded stand-in backbone into DIR as a Hub cache, so that an
// installed app run by the end-to-end tests (HF_HUB_CACHE=DIR, HF_HUB_OFFLINE=1) computes features
// without a network.
#include <filesystem>
#include <iostream>

#include "tests/models/v1/features/features_test_support.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 2) {
    std::cerr << "usage: ldv_test_hub_cache DIR\n";
    return 2;
  }
  try {
    using ldv::models::v1::testing::FeatureWorld;
    const fs::path out = argv[1];
    fs::create_directories(out);
    // Relative symlinks (snapshot -> blob) stay valid in the copy.
    fs::copy(FeatureWorld::get().warm_cache(), out,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
    FeatureWorld::tear_down();
  } catch (const std::exception& error) {
    std::cerr << "ldv_test_hub_cache: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
