#pragma once
// What the model predicts per section (SectionTargetSpec) and the fingerprint of an action
// space (keybind_schema_hash), by which stored feature shards are matched to their keybinds.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "recorder/keybinds.h"

namespace ldv::recorder {

enum class SectionKind : std::uint8_t { state, mouse_delta, stick_delta };

// "state", "mouse_delta", "stick_delta".
std::string_view section_kind_name(SectionKind kind);

struct SectionTargetSpec {
  std::string section_name;  // trimmed
  SectionKind kind = SectionKind::state;
  std::optional<int> width;  // number of keys of a state section; absent for the analog kinds
  bool enabled = true;

  bool operator==(const SectionTargetSpec&) const = default;
};

// Whether any key of the section is a mouse_delta / stick_delta key.
bool is_mouse_delta_keybind(const KeybindSection& section);
bool is_stick_delta_keybind(const KeybindSection& section);
// The same on a section object ("keys" missing or not an array means no keys).
bool is_mouse_delta_keybind(const Json& section);
bool is_stick_delta_keybind(const Json& section);

// One spec per section, in order; with include_disabled false disabled sections are skipped
// (before their keys are looked at). Failures are ValueErrors with this function's own
// messages ("Expected at least one keybind section.", ...).
std::vector<SectionTargetSpec> build_section_specs(const Json& keybinds, bool include_disabled = true);
std::vector<SectionTargetSpec> build_section_specs(const KeybindList& keybinds, bool include_disabled = true);

// load_keybinds_json (an empty list is refused), then build_section_specs.
std::vector<SectionTargetSpec> load_section_specs_json(const std::filesystem::path& path,
                                                       bool include_disabled = true);

// SHA-256, as 64 lower-case hexadecimal digits, of the serialised keybinds written as compact
// canonical JSON (sorted members, no blanks, non-ASCII as itself). Renaming, reordering,
// rebinding, disabling or changing a key code's label or platform changes it; the member order
// of the file does not.
std::string keybind_schema_hash(const KeybindList& keybinds);

// SHA-256 of bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace ldv::recorder
