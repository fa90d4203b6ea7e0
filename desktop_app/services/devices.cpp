#include "desktop_app/services/devices.h"

#include <ATen/Context.h>
#include <torch/cuda.h>

#include "common/text.h"

namespace ldv::services {

std::vector<std::string> device_choices() {
#ifdef __APPLE__
  return {DEVICE_CPU, DEVICE_MPS, DEVICE_CUDA};
#else
  return {DEVICE_CPU, DEVICE_CUDA};
#endif
}

DeviceAvailability query_torch_devices() {
  return DeviceAvailability{torch::cuda::is_available(), at::hasMPS()};
}

std::string available_device(const std::string& preferred) {
  return available_device(preferred, query_torch_devices);
}

std::string available_device(const std::string& preferred, const DeviceAvailabilityQuery& query) {
  const std::string wanted = to_lower(trim(preferred));
  const bool known = wanted == DEVICE_CPU || wanted == DEVICE_CUDA || wanted == DEVICE_MPS;
  DeviceAvailability available;
  try {
    available = query();
  } catch (...) {
    return known ? wanted : DEVICE_CPU;
  }
  if (wanted == DEVICE_CPU || (wanted == DEVICE_CUDA && available.cuda) ||
      (wanted == DEVICE_MPS && available.mps)) {
    return wanted;
  }
  if (available.cuda) return DEVICE_CUDA;
  if (available.mps) return DEVICE_MPS;
  return DEVICE_CPU;
}

}  // namespace ldv::services
