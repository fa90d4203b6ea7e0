#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "models/v1/features/torch_runtime.h"
#include "tests/models/v1/features/features_test_support.h"

namespace ldv::models::v1 {
namespace {

TEST(TorchRuntime, RecognisesTheReferenceBlas) {
  const std::string torch = "/usr/lib/x86_64-linux-gnu/libtorch_cpu.so.1.13.0";
  const std::vector<std::pair<std::vector<std::string>, bool>> cases{
      {{torch, "/usr/lib/x86_64-linux-gnu/blas/libblas.so.3.11.0"}, true},
      {{torch, "/usr/lib/x86_64-linux-gnu/openblas-openmp/libblas.so.3",
        "/usr/lib/x86_64-linux-gnu/openblas-openmp/libopenblas.so.0"},
       false},
      {{torch, "/usr/lib/x86_64-linux-gnu/blis-openmp/libblas.so.3"}, false},
      {{torch, "/usr/lib/x86_64-linux-gnu/libblas.so.3", "/opt/intel/lib/libmkl_rt.so.2"}, false},
      {{torch, "/usr/lib/x86_64-linux-gnu/libdnnl.so.2"}, false},  // no libblas at all: nothing to warn about
  };
  for (const auto& [loaded, reference] : cases) EXPECT_EQ(uses_reference_blas(loaded), reference) << loaded[1];
}

TEST(TorchRuntime, ThisProcessHasAnOptimisedBlasLoaded) {
  // The build machines install libopenblas0-openmp; the reference BLAS would make every feature
  // test take minutes. This also checks that the loaded-object scan sees LibTorch's libraries.
  prepare_torch_runtime();
  const auto loaded = loaded_shared_objects();
  EXPECT_TRUE(std::any_of(loaded.begin(), loaded.end(),
                          [](const std::string& path) { return path.find("libtorch_cpu") != std::string::npos; }));
  EXPECT_FALSE(uses_reference_blas(loaded));
}

TEST(TorchRuntime, ThreadCountHonoursOmpNumThreads) {
  {
    testing::ScopedEnv env("OMP_NUM_THREADS", "3");
    EXPECT_EQ(feature_thread_count(), 3);
  }
  for (const char* value : {"0", "-2", "two", ""}) {
    testing::ScopedEnv env("OMP_NUM_THREADS", value);
    EXPECT_GE(feature_thread_count(), 1);
    EXPECT_EQ(feature_thread_count(), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  }
}

}  // namespace
}  // namespace ldv::models::v1
