// Device names, seeding and the number forms of status lines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <ATen/Context.h>
#include <torch/cuda.h>
#include <torch/torch.h>

#include "common/errors.h"
#include "models/v1/training/loop/device.h"
#include "models/v1/training/loop/status.h"

namespace ldv::models::v1 {
namespace {

TEST(ResolveDevice, Cpu) {
  EXPECT_EQ(resolve_device("cpu", "training"), c10::Device(c10::kCPU));
  EXPECT_EQ(resolve_device(" CPU ", "training"), c10::Device(c10::kCPU));
}

TEST(ResolveDevice, MissingBackends) {
  if (torch::cuda::is_available() || at::hasMPS()) GTEST_SKIP() << "a GPU backend is present";
  struct Case {
    const char* name;
    const char* purpose;
    const char* message;
  };
  const Case cases[] = {
      {"cuda", "training", "training device is set to 'cuda', but CUDA is not available."},
      {"cuda:1", "feature precompute", "feature precompute device is set to 'cuda:1', but CUDA is not available."},
      {"mps", "inference", "inference device is set to 'mps', but MPS is not available."},
  };
  for (const auto& c : cases) {
    try {
      resolve_device(c.name, c.purpose);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const RuntimeError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(ResolveDevice, UnknownNames) {
  for (const char* name : {"tpu", "cuda:", "cuda:x", "cuda:-1", "cuda:1000", ""}) {
    EXPECT_THROW(resolve_device(name, "training"), ValueError) << name;
  }
}

TEST(SetSeed, SeedsTheGeneralAndTheTensorRandomSources) {
  set_seed(7);
  const auto first_general = training_rng()();
  const auto first_tensor = torch::rand({4});
  set_seed(7);
  EXPECT_EQ(training_rng()(), first_general);
  EXPECT_TRUE(torch::equal(torch::rand({4}), first_tensor));
  set_seed(8);
  EXPECT_NE(training_rng()(), first_general);
  EXPECT_FALSE(torch::equal(torch::rand({4}), first_tensor));
}

TEST(NumberForms, RoundLikePython) {
  struct Case {
    double value;
    int decimals;
    double expected;
  };
  const Case cases[] = {
      {0.123456789, 6, 0.123457},
      {2.675, 2, 2.67},         // the double lies below 2.675
      {0.0000125, 5, 0.00001},  // likewise
      {2.5, 0, 2.0},            // exact ties go to even
      {-0.0000004, 6, -0.0},
      {1e20, 6, 1e20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_to(c.value, c.decimals), c.expected) << c.value;
  }
  EXPECT_TRUE(std::signbit(round_to(-0.0000004, 6)));
  EXPECT_TRUE(std::isnan(round_to(std::numeric_limits<double>::quiet_NaN(), 6)));
  EXPECT_EQ(format_fixed(0.12345, 4), "0.1235");  // the double lies above the tie
  EXPECT_EQ(format_fixed(3.0, 4), "3.0000");
  EXPECT_EQ(format_fixed(std::numeric_limits<double>::quiet_NaN(), 4), "nan");
}

}  // namespace
}  // namespace ldv::models::v1
