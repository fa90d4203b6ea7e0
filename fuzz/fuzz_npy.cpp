// .npy headers are read from feature shards that may come from elsewhere: any byte string must
// either parse or fail with a ValueError, and whatever parses must describe the same array after
// being written back as the header this program writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/errors.h"
#include "models/io/npy.h"

using namespace ldv::models::io;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  NpyHeader header;
  try {
    header = parse_npy_header(input);
  } catch (const ldv::ValueError&) {
    return 0;
  }
  if (header.data_offset > input.size()) std::abort();
  const std::string written = format_npy_header(header.dtype, header.shape);
  const NpyHeader again = parse_npy_header(written);
  if (again.dtype != header.dtype || again.shape != header.shape || again.data_bytes != header.data_bytes ||
      again.data_offset != written.size() || written.size() % 64 != 0) {
    std::abort();
  }
  return 0;
}
