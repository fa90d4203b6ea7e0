// Keybind files are user-editable and travel inside shared projects: any byte string must
// either load or fail with one of the program's typed errors, and whatever loads must survive
// the file round trip unchanged (same list, same file bytes, same schema hash).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "game_input/hook/hook_layer.h"
#include "recorder/action_schema.h"
#include "recorder/keybind_values.h"
#include "recorder/keybinds_io.h"

namespace {

using namespace ldv;
using namespace ldv::recorder;

void require(bool condition) {
  if (!condition) std::abort();
}

void check_round_trip(const KeybindList& list) {
  const Json file_form = serialize_keybinds(list);
  const std::string text = to_pretty_json(file_form);
  const KeybindList reloaded = deserialize_keybinds(parse_json_with_depth_limit(text), true);
  require(reloaded == list);
  require(to_pretty_json(serialize_keybinds(reloaded)) == text);
  require(keybind_schema_hash(reloaded) == keybind_schema_hash(list));
  require(keybind_schema_hash(list).size() == 64);
  try {
    const auto specs = build_section_specs(list);
    require(specs.size() == list.size());
  } catch (const ValueError&) {
    require(list.empty() || std::any_of(list.begin(), list.end(), [](const auto& s) { return s.keys.empty(); }));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Special key names ("Key.space") need the hook layer, which is not here: they fail with the
  // layer's run-time error like on a machine without a display.
  static input::ScopedHookLayer no_hook_layer(nullptr, "fuzzing");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json document;
  try {
    document = parse_json_with_depth_limit(text);
  } catch (const Error&) {
    return 0;
  }
  for (const bool allow_empty : {false, true}) {
    try {
      check_round_trip(deserialize_keybinds(document, allow_empty));
    } catch (const Error&) {
      // a refused document: the message is what the user sees
    }
  }
  // The schema builders also take documents directly.
  try {
    build_section_specs(document);
  } catch (const Error&) {
  }
  keybinds_require_physical_gamepad(document);
  return 0;
}
