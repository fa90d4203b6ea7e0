#pragma once
// Linux specifics of the capture module.
#include <memory>
#include <string>

#include "recorder/capture/screen_grabber.h"

namespace ldv::recorder {

// Which X display the Linux back ends (window list, grabber, pointer query) talk to. Empty, the
// default, means the DISPLAY environment variable. Tests point it at their own X server instead
// of changing the process environment.
void set_x11_display_name(std::string name);
std::string x11_display_name();

// The X11 grabber, optionally without the shared-memory path (create_screen_grabber() uses it
// whenever the server offers it and falls back to XGetImage by itself).
std::unique_ptr<ScreenGrabber> create_x11_screen_grabber(bool use_shared_memory);

}  // namespace ldv::recorder
