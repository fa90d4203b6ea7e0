#pragma once
// Overflow-checked arithmetic on non-negative sizes read from files. True when the result does
// not fit (and `out` is then unspecified).
#include <cstdint>
#include <limits>

namespace ldv::models::io {

template <typename T>
bool checked_mul(T a, T b, T* out) {
  if (a != 0 && b > std::numeric_limits<T>::max() / a) return true;
  *out = a * b;
  return false;
}

template <typename T>
bool checked_add(T a, T b, T* out) {
  if (b > std::numeric_limits<T>::max() - a) return true;
  *out = a + b;
  return false;
}

}  // namespace ldv::models::io
