#pragma once
// Helpers shared by the project store's source files. Not part of the store's public surface,
// except link_or_copy_model_file, which tests also drive directly to reach the copy path.
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"

namespace ldv::projects::detail {

// A UTF-8 string as a filesystem path (the string type alone would be read in the
// platform's narrow encoding on Windows).
std::filesystem::path utf8_path(const std::string& text);

// The last component of a directory path, ignoring a trailing separator or ".".
std::string directory_name(const std::filesystem::path& dir);

// A JSON value as text: strings as themselves, everything else in its literal form
// (5, 1.5, True, None, [1, 2]).
std::string json_text(const Json& value);

// True when the object has the key with a non-null value.
bool has_value(const Json& object, const char* key);

// The entries of a directory, sorted by lower-cased name (ties by the raw name).
std::vector<std::filesystem::path> sorted_entries(const std::filesystem::path& dir);

// Places `source` at `target`: a hard link when possible (and allowed), otherwise a copy
// through ".model.pt.tmp" beside the target that is renamed into place. A failed copy
// removes the temporary file and rethrows.
void link_or_copy_model_file(const std::filesystem::path& source, const std::filesystem::path& target,
                             bool allow_link = true);

}  // namespace ldv::projects::detail
