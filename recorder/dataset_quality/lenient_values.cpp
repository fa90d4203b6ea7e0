#include "recorder/dataset_quality/lenient_values.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "common/text.h"

namespace ldv::recorder::quality::detail {

std::optional<std::int64_t> lenient_integer(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double real = value.get<double>();
    if (!std::isfinite(real) || std::fabs(real) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(real));
  }
  if (value.is_string()) {
    const std::string text = trim(value.get<std::string>());
    const std::size_t start = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (start == text.size() ||
        !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return parsed;
  }
  return std::nullopt;
}

std::optional<double> lenient_real(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string text = trim(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    // strtod also takes hexadecimal forms; decimal text only.
    if (text.find_first_of("xX") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return parsed;
  }
  return std::nullopt;
}


}  // namespace ldv::recorder::quality::detail
