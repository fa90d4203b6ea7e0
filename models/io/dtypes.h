#pragma once
// The element types the tensor file formats know, with their names in each format.
#include <cstddef>
#include <optional>
#include <string_view>

#include <c10/core/ScalarType.h>

namespace ldv::models::io {

struct DtypeInfo {
  c10::ScalarType scalar_type;
  std::size_t item_size;
  std::string_view storage_name;  // Python's legacy storage class in the torch module
  std::string_view npy_descr;     // NumPy's little-endian descriptor; empty when NumPy has none
};

// Null for an element type no format here supports (complex, quantized, ...).
const DtypeInfo* dtype_info(c10::ScalarType type);
const DtypeInfo* dtype_by_storage_name(std::string_view name);
const DtypeInfo* dtype_by_npy_descr(std::string_view descr);

}  // namespace ldv::models::io
