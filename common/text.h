#pragma once
// Unicode-aware text helpers. All strings are UTF-8.
#include <string>
#include <string_view>
#include <vector>

namespace ldv {

// Trims Unicode white space at both ends.
std::string trim(std::string_view text);
// Unicode lower-case mapping.
std::string to_lower(std::string_view text);
// Lower-case; each run of non-letter/non-digit characters (Unicode categories) becomes one
// underscore; underscores stripped from both ends; empty result gives `fallback`.
std::string slugify(std::string_view text, std::string_view fallback = "project");
// Joins parts with a separator.
std::string join(const std::vector<std::string>& parts, std::string_view separator);
// Integer with "," thousands separators: 12345 -> "12,345".
std::string with_thousands(long long value);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

}  // namespace ldv
