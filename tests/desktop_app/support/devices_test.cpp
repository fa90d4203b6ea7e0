// Compute device preference rules, with the availability query injected.
#include <stdexcept>

#include <gtest/gtest.h>

#include "desktop_app/services/devices.h"

namespace ldv::services {
namespace {

TEST(AvailableDevice, PrefersTheRequestedDeviceThenCudaThenMps) {
  struct Case {
    const char* preferred;
    bool cuda;
    bool mps;
    const char* expected;
  };
  const Case cases[] = {
      {"mps", true, false, "cuda"},  {"cuda", false, false, "cpu"}, {"cuda", true, true, "cuda"},
      {"mps", true, true, "mps"},    {"cpu", true, true, "cpu"},    {"cuda", false, true, "mps"},
      {"tpu", false, true, "mps"},   {"", true, false, "cuda"},     {" CUDA ", true, false, "cuda"},
      {"mps", false, false, "cpu"},
  };
  for (const Case& c : cases) {
    const auto query = [&] { return DeviceAvailability{c.cuda, c.mps}; };
    EXPECT_EQ(available_device(c.preferred, query), c.expected)
        << "'" << c.preferred << "' cuda=" << c.cuda << " mps=" << c.mps;
  }
}

TEST(AvailableDevice, TrustsAKnownPreferenceWhenTheQueryFails) {
  const auto failing = []() -> DeviceAvailability { throw std::runtime_error("driver crashed"); };
  EXPECT_EQ(available_device("mps", failing), "mps");
  EXPECT_EQ(available_device("cuda", failing), "cuda");
  EXPECT_EQ(available_device("cpu", failing), "cpu");
  EXPECT_EQ(available_device("vulkan", failing), "cpu");
}

TEST(AvailableDevice, RealQueryAlwaysAllowsCpu) {
  EXPECT_EQ(available_device("cpu"), "cpu");
  const std::string any = available_device("cuda");
  EXPECT_TRUE(any == "cuda" || any == "mps" || any == "cpu") << any;
}

TEST(DeviceChoices, ListCpuFirstAndCudaEverywhere) {
#ifdef __APPLE__
  EXPECT_EQ(device_choices(), (std::vector<std::string>{"cpu", "mps", "cuda"}));
#else
  EXPECT_EQ(device_choices(), (std::vector<std::string>{"cpu", "cuda"}));
#endif
}

}  // namespace
}  // namespace ldv::services
