#pragma once
// Reading single values out of configuration JSON. Configuration files are written by hand as
// well as by the program, so numbers may arrive as text ("32") or as reals where an integer is
// meant (32.0); these helpers accept what is unambiguous and name the setting otherwise.
#include <cstdint>
#include <string>

#include "common/json.h"

namespace ldv::models::v1 {

// The value as text: strings as they are, anything else in its quoted literal form
// (5, 0.5, True, None, [1, 2]).
std::string json_text(const Json& value);

// Integer: integers as they are, finite reals truncated toward zero, booleans as 0 or 1, and
// text holding an integer (blanks around it allowed). Anything else fails, naming `what`:
// ValueError "{what} must be an integer, got {value}." for unusable numbers and text,
// TypeError with the same text for other kinds. Values beyond the 64-bit range saturate.
std::int64_t json_to_int(const Json& value, const std::string& what);

// Real: numbers, booleans as 0.0 or 1.0, and text holding a number ("1e-4", "nan").
// Fails like json_to_int with "{what} must be a number, got {value}.".
double json_to_real(const Json& value, const std::string& what);

// Strict integer for settings that count something: a JSON integer, or a real with no fraction
// (32.0), within the 64-bit range. Booleans, text and fractions are refused rather than guessed at
// (ValueError for numbers and text, TypeError for other kinds): "{what} must be an integer, got
// {value}.".
std::int64_t json_to_whole(const Json& value, const std::string& what);

// Strict real: a finite JSON number. Anything else fails like json_to_whole with
// "{what} must be a finite number, got {value}.".
double json_to_finite(const Json& value, const std::string& what);

// Boolean: true/false, numbers (non-zero is true), null (false), and the texts true/false,
// yes/no, on/off, 1/0 in any case. Other texts and kinds fail with TypeError
// "{what} must be true or false, got {value}.".
bool json_to_bool(const Json& value, const std::string& what);

// Whether a value asks for something: false for null, false, 0, "", [] and {}, true otherwise.
// Used where a retired switch must be refused whatever form it was written in.
bool json_truthy(const Json& value);

// The member `key` of `object`, or `fallback` when it is absent.
Json member_or(const Json& object, const std::string& key, const Json& fallback);

}  // namespace ldv::models::v1
