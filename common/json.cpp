#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/errors.h"
#include "common/fs.h"

namespace ldv {
namespace {

// Decodes one UTF-8 sequence starting at text[i]; returns the code point and advances i.
// Malformed bytes decode as U+FFFD one byte at a time.
char32_t next_code_point(std::string_view text, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) { ++i; return lead; }
  int extra = 0;
  char32_t cp = 0;
  if ((lead & 0xE0) == 0xC0) { extra = 1; cp = lead & 0x1F; }
  else if ((lead & 0xF0) == 0xE0) { extra = 2; cp = lead & 0x0F; }
  else if ((lead & 0xF8) == 0xF0) { extra = 3; cp = lead & 0x07; }
  else { ++i; return 0xFFFD; }
  if (i + extra >= text.size()) { ++i; return 0xFFFD; }
  for (int k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) { ++i; return 0xFFFD; }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += extra + 1;
  return cp;
}

void append_hex4(std::string& out, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", value & 0xFFFF);
  out += buf;
}

void write_json_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          // Python's ensure_ascii form escapes DEL too (only 0x20..0x7E stay literal).
          if (c < 0x20 || (ensure_ascii && c == 0x7F)) append_hex4(out, c);
          else out += static_cast<char>(c);
      }
      continue;
    }
    if (!ensure_ascii) {
      // Non-ASCII passes through as the bytes it is.
      const size_t start = i;
      next_code_point(text, i);
      out.append(text.substr(start, i - start));
      continue;
    }
    char32_t cp = next_code_point(text, i);
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      append_hex4(out, 0xD800 + (cp >> 10));
      append_hex4(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_hex4(out, cp);
    }
  }
  out += '"';
}

void write_value(std::string& out, const Json& value, const JsonFormat& format, int depth) {
  const auto newline_indent = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(format.indent) * level, ' ');
  };
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(value.get<long long>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<unsigned long long>()); return;
    case Json::value_t::number_float: out += format_float(value.get<double>()); return;
    case Json::value_t::string:
      write_json_string(out, value.get_ref<const std::string&>(), format.ensure_ascii);
      return;
    case Json::value_t::array: {
      if (value.empty()) { out += "[]"; return; }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += format.item_separator;
        first = false;
        if (format.indent >= 0) newline_indent(depth + 1);
        write_value(out, item, format, depth + 1);
      }
      if (format.indent >= 0) newline_indent(depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (value.empty()) { out += "{}"; return; }
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
      if (format.sort_keys) {
        // Byte order of UTF-8 equals code point order.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return *a.first < *b.first; });
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : members) {
        if (!first) out += format.item_separator;
        first = false;
        if (format.indent >= 0) newline_indent(depth + 1);
        write_json_string(out, *key, format.ensure_ascii);
        out += format.key_separator;
        write_value(out, *item, format, depth + 1);
      }
      if (format.indent >= 0) newline_indent(depth);
      out += '}';
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      throw TypeError("Object of this type is not JSON serializable");
  }
}

std::string repr_string(std::string_view text) {
  // Single quotes unless the text holds a single quote and no double quote.
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t start = i;
      const char32_t cp = next_code_point(text, i);
      if (cp >= 0x80 && cp < 0xA0) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
        out += buf;
      } else {
        out.append(text.substr(start, i - start));
      }
      continue;
    }
    ++i;
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<unsigned char>(quote)) { out += '\\'; out += quote; }
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

void write_literal(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "None"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "True" : "False"; return;
    case Json::value_t::number_float: {
      const double v = value.get<double>();
      if (std::isnan(v)) out += "nan";
      else if (std::isinf(v)) out += v < 0 ? "-inf" : "inf";
      else out += format_float(v);
      return;
    }
    case Json::value_t::string: out += repr_string(value.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        write_literal(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += repr_string(it.key());
        out += ": ";
        write_literal(out, it.value());
      }
      out += '}';
      return;
    }
    default: write_value(out, value, JsonFormat{}, 0); return;
  }
}

}  // namespace

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits, then laid out as Python's repr does: positional notation for
  // decimal exponents in [-4, 16), scientific with a two-digit minimum exponent otherwise.
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(result.ptr - buf));
  std::string sign;
  if (!sci.empty() && sci.front() == '-') { sign = "-"; sci.remove_prefix(1); }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) if (c != '.') digits += c;
  const int exponent = std::stoi(std::string(sci.substr(e_pos + 1)));

  std::string out = sign;
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) { out += '.'; out += digits.substr(1); }
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
  } else if (exponent >= 0) {
    const size_t int_len = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

std::string dump_json(const Json& value, const JsonFormat& format) {
  std::string out;
  write_value(out, value, format, 0);
  return out;
}

std::string to_pretty_json(const Json& value) {
  JsonFormat format;
  format.indent = 2;
  format.item_separator = ",";
  format.key_separator = ": ";
  return dump_json(value, format) + "\n";
}

std::string to_compact_json(const Json& value) { return dump_json(value, JsonFormat{}); }

std::string to_canonical_json(const Json& value) {
  JsonFormat format;
  format.item_separator = ",";
  format.key_separator = ":";
  format.sort_keys = true;
  return dump_json(value, format);
}

std::string to_canonical_ascii_json(const Json& value) {
  JsonFormat format;
  format.item_separator = ",";
  format.key_separator = ":";
  format.sort_keys = true;
  format.ensure_ascii = true;
  return dump_json(value, format);
}

std::string quoted_literal(const Json& value) {
  std::string out;
  write_literal(out, value);
  return out;
}

std::string quoted_literal(std::string_view text) { return repr_string(text); }
std::string quoted_literal(const std::string& text) { return repr_string(text); }
std::string quoted_literal(const char* text) { return repr_string(text); }

std::string python_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    case Json::value_t::binary: return "bytes";
    case Json::value_t::discarded: break;
  }
  return "object";
}

bool python_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<long long>() != 0;
    case Json::value_t::number_unsigned: return value.get<unsigned long long>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    case Json::value_t::binary: return !value.get_binary().empty();
    case Json::value_t::discarded: break;
  }
  return false;
}

Json parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // Also out_of_range: "1e400" parses as text but is no double.
    throw ValueError(e.what());
  }
}

Json read_json_file(const std::filesystem::path& path) {
  const std::string bytes = read_file_bytes(path);
  try {
    return Json::parse(bytes);
  } catch (const Json::exception& e) {
    throw ValueError("Invalid JSON in " + path_text(path) + ": " + e.what());
  }
}

void write_json_file(const std::filesystem::path& path, const Json& value) {
  write_file_bytes(path, to_pretty_json(value));
}

void write_json_atomic(const std::filesystem::path& path, const Json& value) {
  write_file_atomic(path, to_pretty_json(value));
}

}  // namespace ldv
