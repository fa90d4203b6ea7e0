#pragma once
// The input-device package: key codes, the input state monitor, keyboard/mouse output, the
// virtual gamepad and the facade over them.
#include "game_input/cursor_visibility.h"
#include "game_input/gamepad/gamepad_controller.h"
#include "game_input/input_library.h"
#include "game_input/input_names.h"
#include "game_input/input_state_monitor.h"
#include "game_input/key_codes.h"
#include "game_input/keyboard_controller.h"
#include "game_input/mouse_controller.h"
#include "game_input/platform_tag.h"
#include "game_input/raw_input_event.h"
