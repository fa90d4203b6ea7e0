#include "models/v1/training/loop/device.h"

#include <ATen/Context.h>
#include <torch/cuda.h>

#include "common/errors.h"
#include "common/text.h"

namespace ldv::models::v1 {
namespace {

bool all_digits(const std::string& text) {
  if (text.empty() || text.size() > 3) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

[[noreturn]] void unavailable(const std::string& purpose, const std::string& name, const char* backend) {
  throw RuntimeError(purpose + " device is set to '" + name + "', but " + backend + " is not available.");
}

}  // namespace

c10::Device resolve_device(const std::string& name, const std::string& purpose) {
  const std::string wanted = to_lower(trim(name));
  if (wanted == "cpu") return c10::Device(c10::kCPU);
  if (wanted == "mps") {
    if (!at::hasMPS()) unavailable(purpose, name, "MPS");
    return c10::Device(c10::kMPS);
  }
  if (wanted == "cuda" || starts_with(wanted, "cuda:")) {
    int index = -1;
    if (wanted.size() > 4) {
      const std::string digits = wanted.substr(5);
      if (!all_digits(digits) || std::stoi(digits) > 127) {
        throw ValueError("Unsupported " + purpose + " device '" + name + "'. Expected cpu, cuda, cuda:N or mps.");
      }
      index = std::stoi(digits);
    }
    if (!torch::cuda::is_available()) unavailable(purpose, name, "CUDA");
    return index < 0 ? c10::Device(c10::kCUDA) : c10::Device(c10::kCUDA, static_cast<c10::DeviceIndex>(index));
  }
  throw ValueError("Unsupported " + purpose + " device '" + name + "'. Expected cpu, cuda, cuda:N or mps.");
}

std::mt19937_64& training_rng() {
  static std::mt19937_64 rng(42);
  return rng;
}

void set_seed(std::uint64_t seed) {
  training_rng().seed(seed);
  // Seeds the CPU generator and, when GPUs are present, every CUDA device's generator.
  at::manual_seed(seed);
}

}  // namespace ldv::models::v1
