#pragma once
// Per-model binding overrides: a discrete action of a saved model may send another keyboard key,
// mouse button or gamepad button than it was trained with. Only the differences are stored (the
// binding_overrides member of trained_model.json), keyed by section name and action name, so they
// survive as long as the names do; anything stale or malformed falls back to the training keybinds.
#include "common/json.h"
#include "recorder/keybinds.h"

namespace ldv::inference {

// {section: {action: binding}} for every discrete key, paired with the training key at the same
// section and key position, whose binding differs from training. A binding is
// {"type": "keyboard", "code": {...}}, {"type": "mouse", "button": name} or
// {"type": "gamepad_button", "button": index}; a key code with another label or platform counts as
// different. Empty object when nothing differs.
Json serialize_binding_overrides(const recorder::KeybindList& training_keybinds,
                                 const recorder::KeybindList& inference_keybinds);

// The training keybinds with the overrides applied to the discrete keys they name (by section name
// and key name; the key's name and flags stay). Overrides that are not discrete, lack their code
// object or button, or name nothing are skipped; when the result does not validate, a plain clone
// of the training keybinds is given.
recorder::KeybindList apply_binding_overrides(const recorder::KeybindList& training_keybinds, const Json& overrides);

}  // namespace ldv::inference
