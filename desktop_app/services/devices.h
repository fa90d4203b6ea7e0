#pragma once
// Compute device choice: "cpu", "cuda" (NVIDIA through LibTorch) or "mps" (Apple Metal).
// This is the only screen-side file that talks to LibTorch; the header stays tensor-free.
#include <functional>
#include <string>
#include <vector>

namespace ldv::services {

inline constexpr const char* DEVICE_CPU = "cpu";
inline constexpr const char* DEVICE_CUDA = "cuda";
inline constexpr const char* DEVICE_MPS = "mps";

// Devices offered in the screens' device selectors: macOS lists "mps"; CUDA is listed
// everywhere else even without an NVIDIA GPU.
std::vector<std::string> device_choices();

struct DeviceAvailability {
  bool cuda = false;
  bool mps = false;
};
// Asks LibTorch; may throw, and may take a moment on first use.
DeviceAvailability query_torch_devices();
using DeviceAvailabilityQuery = std::function<DeviceAvailability()>;

// A usable device for the preference (trimmed, lower-cased): the preferred device when
// available, else "cuda", else "mps", else "cpu". When the query itself fails, the preferred
// device is trusted if it is a known identifier, else "cpu".
std::string available_device(const std::string& preferred);
std::string available_device(const std::string& preferred, const DeviceAvailabilityQuery& query);

}  // namespace ldv::services
