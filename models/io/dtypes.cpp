#include "models/io/dtypes.h"

#include <array>

namespace ldv::models::io {

namespace {

constexpr std::array<DtypeInfo, 10> DTYPES = {{
    {c10::ScalarType::Float, 4, "FloatStorage", "<f4"},
    {c10::ScalarType::Double, 8, "DoubleStorage", "<f8"},
    {c10::ScalarType::Half, 2, "HalfStorage", "<f2"},
    {c10::ScalarType::BFloat16, 2, "BFloat16Storage", ""},
    {c10::ScalarType::Long, 8, "LongStorage", "<i8"},
    {c10::ScalarType::Int, 4, "IntStorage", "<i4"},
    {c10::ScalarType::Short, 2, "ShortStorage", "<i2"},
    {c10::ScalarType::Char, 1, "CharStorage", "|i1"},
    {c10::ScalarType::Byte, 1, "ByteStorage", "|u1"},
    {c10::ScalarType::Bool, 1, "BoolStorage", "|b1"},
}};

}  // namespace

const DtypeInfo* dtype_info(c10::ScalarType type) {
  for (const auto& info : DTYPES) {
    if (info.scalar_type == type) return &info;
  }
  return nullptr;
}

const DtypeInfo* dtype_by_storage_name(std::string_view name) {
  for (const auto& info : DTYPES) {
    if (info.storage_name == name) return &info;
  }
  return nullptr;
}

const DtypeInfo* dtype_by_npy_descr(std::string_view descr) {
  if (descr.empty()) return nullptr;
  for (const auto& info : DTYPES) {
    if (info.npy_descr == descr) return &info;
  }
  return nullptr;
}

}  // namespace ldv::models::io
