#pragma once
// What the agent holds down during live play, so that a pause, a stop or an error can let go of
// every key and button it pressed and none stays stuck in the game.
#include <set>
#include <string>
#include <unordered_set>

#include "common/json.h"
#include "game_input/input_library.h"
#include "game_input/key_codes.h"

namespace ldv::models::v1 {

// Keys compare by key number, as the output layer presses them.
using PressedKeys = std::unordered_set<input::KeyCode>;
using PressedButtons = std::set<std::string>;

// For one executed action: key_down adds its "key", key_up removes it, mouse_down adds its
// "button" ("left" when absent), mouse_up removes it; other kinds change nothing. A key that names
// no key number is not tracked (the output layer could not have pressed it either).
void track_executed_action(const Json& action, PressedKeys& pressed_keys, PressedButtons& pressed_buttons);

// Releases every tracked key, then every tracked button, and empties both sets. Every release is
// attempted; the first failure is rethrown afterwards.
void release_tracked_inputs(input::InputLibrary& library, PressedKeys& pressed_keys, PressedButtons& pressed_buttons);

}  // namespace ldv::models::v1
