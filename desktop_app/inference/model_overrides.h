#pragma once
// The two override members a saved model's trained_model.json may carry:
// binary_threshold_overrides and binding_overrides. The project store owns the rest of the file,
// so a rewrite changes only these members and keeps everything else as it was.
#include <filesystem>
#include <functional>
#include <string>

#include "common/json.h"

namespace ldv::inference {

inline constexpr const char* THRESHOLD_OVERRIDES_KEY = "binary_threshold_overrides";
inline constexpr const char* BINDING_OVERRIDES_KEY = "binding_overrides";

struct SavedModelOverrides {
  Json threshold_overrides = Json::object();
  Json binding_overrides = Json::object();
};

// The overrides of a trained_model.json. A missing, unreadable or non-object file, and members
// that are not objects, count as no overrides: loading a model never fails because of them.
// The file is user-editable, so it is parsed with a nesting limit; a file that exists but cannot
// be used (malformed, too deeply nested, not an object) is reported through `warn` (default:
// a line on stderr) as "Ignoring the overrides in {path}: {reason}".
SavedModelOverrides read_saved_model_overrides(const std::filesystem::path& trained_model_json,
                                               const std::function<void(const std::string&)>& warn = {});

// Sets binary_threshold_overrides and rewrites the file (two-space indentation, non-ASCII as
// itself, final newline, atomically). The file must hold an object: ValueError
// "{path} must contain a JSON object."; read failures propagate.
void write_threshold_overrides(const std::filesystem::path& trained_model_json, const Json& overrides);

// Sets binding_overrides when there are any, else removes the member; then rewrites as above.
void write_binding_overrides(const std::filesystem::path& trained_model_json, const Json& overrides);

}  // namespace ldv::inference
