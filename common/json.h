#pragma once
// The JSON layer: nlohmann::ordered_json holds the data (members keep insertion order);
// the writers below produce the exact byte forms the program's files and hashes rely on.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ldv {

using Json = nlohmann::ordered_json;

struct JsonFormat {
  int indent = -1;               // < 0: single line; otherwise spaces per level
  std::string item_separator = ", ";
  std::string key_separator = ": ";
  bool sort_keys = false;        // by code point, at every level
  bool ensure_ascii = false;     // non-ASCII as \uXXXX (surrogate pairs above U+FFFF)
};

// General writer; numbers as Python writes them (see format_float).
std::string dump_json(const Json& value, const JsonFormat& format);

// Files: two-space indentation, insertion order, non-ASCII as itself, one trailing newline.
std::string to_pretty_json(const Json& value);
// Journal lines and diagnostics: one line, ", " and ": " separators, no newline.
std::string to_compact_json(const Json& value);
// Hash input: sorted keys, "," and ":" separators, non-ASCII as itself, no newline.
std::string to_canonical_json(const Json& value);
// Signed manifests: as to_canonical_json but every non-ASCII character escaped (pure ASCII).
std::string to_canonical_ascii_json(const Json& value);

// A double in its shortest round-trip form, always with a fraction or exponent:
// 1.0, 0.1, 1e-05, 1e+16, 12345.678, NaN, Infinity, -Infinity.
std::string format_float(double value);

// The "quoted literal form" used inside messages: 'text', [1, 2], {'a': 1}, True, None.
std::string quoted_literal(const Json& value);
std::string quoted_literal(std::string_view text);
std::string quoted_literal(const std::string& text);
std::string quoted_literal(const char* text);

// Python's view of a value, used in messages and loosely typed records: the type name
// ("dict", "list", "str", "int", "float", "bool", "NoneType") and the truth value
// (null, false, 0, 0.0, "", [] and {} are false).
std::string python_type_name(const Json& value);
bool python_truthy(const Json& value);

// Parsing. Throws ValueError with the parser's reason on malformed text or numbers out of range.
Json parse_json(std::string_view text);
// Reads a UTF-8 JSON file. Missing file: FileNotFoundError; malformed: ValueError.
Json read_json_file(const std::filesystem::path& path);

// Writes to_pretty_json(value) in place (no temporary file).
void write_json_file(const std::filesystem::path& path, const Json& value);
// Writes to_pretty_json(value) atomically: "." + name + ".tmp" beside the target, then rename.
void write_json_atomic(const std::filesystem::path& path, const Json& value);

}  // namespace ldv
