#include "models/v1/training/config/config_values.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/errors.h"
#include "common/text.h"

namespace ldv::models::v1 {
namespace {

std::string must_be(const std::string& what, const char* expectation, const Json& value) {
  return what + " must be " + expectation + ", got " + quoted_literal(value) + ".";
}

std::int64_t saturate(double value) {
  constexpr double LIMIT = 9223372036854775807.0;  // 2^63, the first double past int64
  if (value >= LIMIT) return std::numeric_limits<std::int64_t>::max();
  if (value <= -LIMIT) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);  // truncates toward zero
}

// Whole-text integer parse with optional sign; blanks already trimmed.
bool parse_integer_text(const std::string& text, std::int64_t& out) {
  if (text.empty()) return false;
  size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return false;
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
  }
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  out = parsed;
  return true;
}

bool parse_real_text(const std::string& text, double& out) {
  if (text.empty()) return false;
  const std::string lower = to_lower(text);
  // strtod also reads hexadecimal and "infinity" spellings; accept only the decimal forms and
  // the names nan/inf that configuration files use.
  if (lower.find('x') != std::string::npos) return false;
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return false;
  out = parsed;
  return true;
}

}  // namespace

std::string json_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return quoted_literal(value);
}

std::int64_t json_to_int(const Json& value, const std::string& what) {
  switch (value.type()) {
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) throw ValueError(must_be(what, "an integer", value));
      return saturate(d);
    }
    case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case Json::value_t::string: {
      std::int64_t out = 0;
      if (!parse_integer_text(trim(value.get<std::string>()), out)) {
        throw ValueError(must_be(what, "an integer", value));
      }
      return out;
    }
    default: throw TypeError(must_be(what, "an integer", value));
  }
}

double json_to_real(const Json& value, const std::string& what) {
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::string: {
      double out = 0.0;
      if (!parse_real_text(trim(value.get<std::string>()), out)) {
        throw ValueError(must_be(what, "a number", value));
      }
      return out;
    }
    default: throw TypeError(must_be(what, "a number", value));
  }
}

std::int64_t json_to_whole(const Json& value, const std::string& what) {
  switch (value.type()) {
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw ValueError(must_be(what, "an integer", value));
      }
      return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    case Json::value_t::number_float: {
      // 2^63 itself is a double but no int64; everything below it with no fraction converts exactly.
      const double d = value.get<double>();
      constexpr double LIMIT = 9223372036854775808.0;
      if (!std::isfinite(d) || d != std::trunc(d) || d >= LIMIT || d < -LIMIT) {
        throw ValueError(must_be(what, "an integer", value));
      }
      return static_cast<std::int64_t>(d);
    }
    case Json::value_t::string: throw ValueError(must_be(what, "an integer", value));
    default: throw TypeError(must_be(what, "an integer", value));
  }
}

double json_to_finite(const Json& value, const std::string& what) {
  if (value.is_number()) {
    const double d = value.get<double>();
    if (std::isfinite(d)) return d;
    throw ValueError(must_be(what, "a finite number", value));
  }
  if (value.is_string()) throw ValueError(must_be(what, "a finite number", value));
  throw TypeError(must_be(what, "a finite number", value));
}

bool json_to_bool(const Json& value, const std::string& what) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::null: return false;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: {
      const std::string text = to_lower(trim(value.get<std::string>()));
      if (text == "true" || text == "yes" || text == "on" || text == "1") return true;
      if (text == "false" || text == "no" || text == "off" || text == "0") return false;
      break;
    }
    default: break;
  }
  throw TypeError(must_be(what, "true or false", value));
}

bool json_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
  }
}

Json member_or(const Json& object, const std::string& key, const Json& fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

}  // namespace ldv::models::v1
