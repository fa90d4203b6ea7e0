#include "recorder/keybind_values.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "common/errors.h"
#include "common/text.h"

namespace ldv::recorder {
namespace {

// 2^63: the first double outside the signed 64-bit range (and -2^63 the last one inside).
constexpr double INT64_LIMIT = 9223372036854775808.0;

std::optional<std::int64_t> parse_whole_number(const std::string& trimmed) {
  std::string_view digits = trimmed;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > MAX + 1) return std::nullopt;
    return magnitude == MAX + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > MAX) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parse_real(const std::string& trimmed) {
  std::string_view text = trimmed;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> integer_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    if (!std::isfinite(number) || number >= INT64_LIMIT || number < -INT64_LIMIT) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_string()) return parse_whole_number(trim(value.get_ref<const std::string&>()));
  return std::nullopt;
}

std::optional<double> real_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_real(trim(value.get_ref<const std::string&>()));
  return std::nullopt;
}

}  // namespace

bool read_flag(const Json& value, std::string_view flag) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_number()) return value.get<std::int64_t>() != 0;  // unsigned and signed alike
  if (value.is_string()) {
    const std::string text = to_lower(trim(value.get_ref<const std::string&>()));
    return text == "true" || text == "1" || text == "yes" || text == "on";
  }
  throw ValueError("Invalid " + std::string(flag) + " value: " + quoted_literal(value));
}

std::int64_t to_integer(const Json& value, std::string_view what) {
  if (auto number = integer_of(value)) return *number;
  throw ValueError(std::string(what) + " must be an integer, got " + quoted_literal(value) + ".");
}

double to_real(const Json& value, std::string_view what) {
  const std::optional<double> number = real_of(value);
  if (number && std::isfinite(*number)) return *number;
  throw ValueError(std::string(what) + " must be a finite number, got " + quoted_literal(value) + ".");
}

std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return quoted_literal(value);
}

std::size_t json_text_nesting_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Json parse_json_with_depth_limit(std::string_view text, std::size_t max_depth) {
  if (json_text_nesting_depth(text) > max_depth) {
    throw ValueError("JSON text is nested too deeply (more than " + std::to_string(max_depth) + " levels).");
  }
  try {
    return parse_json(text);
  } catch (const Json::exception& e) {
    // Numbers beyond the double range surface as out_of_range, not as parse errors.
    throw ValueError(e.what());
  }
}

}  // namespace ldv::recorder
