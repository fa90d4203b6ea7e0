// Lenient conversions for the optional members of trained_model.json, which older builds and
// hand edits may have written as numbers, numeric text or null.
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/text.h"
#include "project_system/projects.h"
#include "project_system/store_internal.h"

namespace ldv::projects {
namespace {

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Decimal text with an optional sign and exponent, or the names inf/infinity/nan.
std::optional<double> parse_real(const std::string& raw) {
  std::string text = trim(raw);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.erase(0, 1);
  }
  const std::string lowered = lower_ascii(text);
  if (lowered == "inf" || lowered == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lowered == "nan") return std::numeric_limits<double>::quiet_NaN();
  // from_chars would also take hexadecimal and "nan(...)" forms; only plain decimals are numbers here.
  if (text.empty() || (!std::isdigit(static_cast<unsigned char>(text[0])) && text[0] != '.')) return std::nullopt;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != 'e' && c != 'E' && c != '+' &&
        c != '-') {
      return std::nullopt;
    }
  }
  double value = 0.0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<long long> parse_integer(const std::string& raw) {
  std::string text = trim(raw);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.erase(0, 1);
  }
  // Digits only after the one optional sign: "4.0", "1e3" and "--1" are not integers.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  unsigned long long magnitude = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (result.ec != std::errc()) return std::nullopt;
  constexpr auto max_positive = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (magnitude > max_positive + (negative ? 1ULL : 0ULL)) return std::nullopt;
  if (negative) return magnitude == max_positive + 1ULL ? std::numeric_limits<long long>::min()
                                                        : -static_cast<long long>(magnitude);
  return static_cast<long long>(magnitude);
}

}  // namespace

std::optional<double> optional_real(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_real(value.get<std::string>());
  return std::nullopt;
}

std::optional<long long> optional_integer(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<long long>();
  if (value.is_number_unsigned()) {
    const auto v = value.get<unsigned long long>();
    if (v > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(v);
  }
  if (value.is_number_float()) {
    const double v = std::trunc(value.get<double>());
    // 2^63 itself is out of range, so compare against it exclusively.
    if (!std::isfinite(v) || v < -9223372036854775808.0 || v >= 9223372036854775808.0) return std::nullopt;
    return static_cast<long long>(v);
  }
  if (value.is_string()) return parse_integer(value.get<std::string>());
  return std::nullopt;
}

std::optional<std::string> optional_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  std::string text = trim(detail::json_text(value));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace ldv::projects
