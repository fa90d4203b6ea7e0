// The safetensors header comes from a downloaded file: any byte string must either parse or fail
// with a ValueError, and whatever parses must describe ranges inside the data area that match
// their shapes and do not overlap.
//
// Input layout: 8 bytes giving the data area's size (little-endian, reduced modulo 2^32), then
// the header JSON.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "models/v1/features/safetensors.h"

using namespace ldv::models::v1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  std::uint64_t data_bytes = 0;
  for (int i = 3; i >= 0; --i) data_bytes = (data_bytes << 8) | data[i];
  const std::string_view header(reinterpret_cast<const char*>(data) + 8, size - 8);
  SafetensorsHeader parsed;
  try {
    parsed = parse_safetensors_header(header, data_bytes, "fuzz.safetensors");
  } catch (const ldv::ValueError&) {
    return 0;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& tensor : parsed.tensors) {
    const std::size_t element = safetensors_dtype_size(tensor.dtype);
    if (element == 0 || tensor.begin > tensor.end || tensor.end > data_bytes) std::abort();
    if (tensor.numel() * element != tensor.byte_size()) std::abort();
    ranges.emplace_back(tensor.begin, tensor.end);
  }
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second && ranges[i].first != ranges[i].second &&
        ranges[i - 1].first != ranges[i - 1].second) {
      std::abort();
    }
  }
  return 0;
}
