#include "desktop_app/services/updater/tuf/canonical_json.h"

#include "desktop_app/services/updater/tuf/errors.h"

namespace ldv::tuf {
namespace {

void append_string(std::string& out, const std::string& text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

void append(std::string& out, const nlohmann::json& value, int depth) {
  // Nesting is bounded by the parser already; this keeps a hand-built value from recursing deeply.
  if (depth > 512) throw BadMetadataError("Metadata is nested too deeply");
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      throw BadMetadataError("Metadata contains a floating-point number");
    case nlohmann::json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append(out, item, depth + 1);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann::json keeps members in a std::map: byte order of UTF-8 keys is code point order.
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, it.key());
        out.push_back(':');
        append(out, it.value(), depth + 1);
      }
      out.push_back('}');
      break;
    }
    default:
      throw BadMetadataError("Metadata contains a value that JSON cannot carry");
  }
}

}  // namespace

std::string canonical_json(const nlohmann::json& value) {
  std::string out;
  append(out, value, 0);
  return out;
}

}  // namespace ldv::tuf
