#pragma once
// The X11 hook layer: RECORD listeners, XTest injection, pointer control through the core
// protocol. platform_hook_layer() gives the one for $DISPLAY; tools and tests can make one
// for a named display.
#include <memory>
#include <string>

#include "game_input/hook/hook_layer.h"

namespace ldv::input {

// display_name "" means $DISPLAY. nullptr with `reason` set when the display cannot be used.
std::shared_ptr<HookLayer> create_x11_hook_layer(const std::string& display_name, std::string& reason);

}  // namespace ldv::input
