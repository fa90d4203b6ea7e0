#include "recorder/capture/screen_grabber.h"

#include "recorder/capture/platform.h"

namespace ldv::recorder {

std::unique_ptr<ScreenGrabber> create_screen_grabber() { return platform::create_screen_grabber(); }

}  // namespace ldv::recorder
