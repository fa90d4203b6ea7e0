#pragma once
// Readings of loosely typed document values shared by the keybind validators and the action
// codec: flags, integers, reals and texts, each with one fixed rule and one message form.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"

namespace ldv::recorder {

// Boolean reading of a flag: null and false give false, true gives true, another number gives
// whether it is non-zero, a text gives whether it reads (trimmed, lower-cased) "true", "1",
// "yes" or "on" (any other text is false). Anything else: ValueError
// "Invalid {flag} value: {value}".
bool read_flag(const Json& value, std::string_view flag);

// An integer: integers as they are, other numbers truncated toward zero, booleans as 0 and 1,
// texts that spell a whole number (blanks around it allowed). Anything else, and values outside
// the 64-bit range: ValueError "{what} must be an integer, got {value}.".
std::int64_t to_integer(const Json& value, std::string_view what);

// A finite real: numbers, booleans as 0 and 1, texts that spell a number. Anything else,
// including infinities and NaN (which a JSON file cannot hold): ValueError
// "{what} must be a finite number, got {value}.".
double to_real(const Json& value, std::string_view what);

// The value as text the way a message or a label shows it: a text as itself, anything else in
// its quoted literal form (3 -> "3", true -> "True").
std::string text_of(const Json& value);

// A text in its quoted literal form ('Move'), as messages name sections.
inline std::string quoted_text(std::string_view text) { return quoted_literal(text); }

// Deepest nesting of arrays and objects in a JSON text, found without parsing it (texts inside
// strings do not count). Malformed text gives whatever depth its brackets reach.
std::size_t json_text_nesting_depth(std::string_view text);

// Documents of the action space never nest deeply; anything deeper is refused before parsing,
// since parsing, copying and printing a JSON value recurse once per level.
inline constexpr std::size_t MAX_KEYBIND_JSON_DEPTH = 64;
// A keybind file is a few kilobytes; this bounds what a damaged or hostile file can cost.
inline constexpr std::uintmax_t MAX_KEYBIND_FILE_BYTES = 16u * 1024u * 1024u;

// Parses untrusted JSON text after the depth check. Too deep: ValueError
// "JSON text is nested too deeply (more than 64 levels)."; malformed: ValueError with the
// parser's reason.
Json parse_json_with_depth_limit(std::string_view text, std::size_t max_depth = MAX_KEYBIND_JSON_DEPTH);

}  // namespace ldv::recorder
