#pragma once
// The keybind list on disk (keybinds.json, and the "keybinds" entry of training configurations
// and checkpoints) and in memory: validation with its fixed messages, the file form, deep
// copies and the translation of keyboard keys to the running platform.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "recorder/keybinds.h"

namespace ldv::recorder {

// Validates a parsed document (an array of section objects) and gives the in-memory list:
// names trimmed, defaults filled, key codes resolved, unknown members dropped. The first rule
// that fails ends it with a ValueError carrying that rule's message (number conversions carry
// their own text; a key code text that names no key gives get_keycode's TypeError).
KeybindList deserialize_keybinds(const Json& value, bool allow_empty = false);

// The file form of a list: members in their fixed order, written only when they differ from
// the defaults. Each key is checked as deserialize_keybinds checks it (same messages), but
// duplicates, empty sections, section mixes and an empty list are not rejected here.
Json serialize_keybinds(const KeybindList& keybinds);

// Reads the file as UTF-8 JSON. Missing file: FileNotFoundError; unreadable, too large, too
// deeply nested or malformed: ValueError naming the file.
KeybindList load_keybinds_json(const std::filesystem::path& path, bool allow_empty = false);

// Creates missing parent directories, then writes serialize(deserialize(serialize(list))) with
// two-space indentation and a trailing line break. A list that fails validation is not written
// and the file keeps its content. Not atomic: the file is overwritten in place.
void save_keybinds_json(const std::filesystem::path& path, const KeybindList& keybinds,
                        bool allow_empty = false);

// An independent, validated and normalised copy (serialise, then deserialise).
KeybindList clone_keybinds(const KeybindList& keybinds, bool allow_empty = false);

// A key whose code could not be translated: (section name, key name).
using UnresolvedKey = std::pair<std::string, std::string>;

// A clone in which every keyboard key's code is translated to the running platform. Keys that
// cannot be translated keep their code and are listed. The input is not changed.
std::pair<KeybindList, std::vector<UnresolvedKey>> normalize_keybinds_to_current_platform(
    const KeybindList& keybinds, bool allow_empty = true);

// Whether recording has to poll a physical gamepad: any gamepad_button or stick_delta key.
bool keybinds_require_physical_gamepad(const KeybindList& keybinds);
// The same on a document; sections whose "keys" is not an array and keys that are not objects
// are skipped.
bool keybinds_require_physical_gamepad(const Json& keybinds);

}  // namespace ldv::recorder
