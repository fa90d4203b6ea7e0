#pragma once
// Screen-region grabbing. A grabber holds its connection and buffers open between grabs, so a
// frame loop creates one and reuses it for every frame.
#include <functional>
#include <memory>

#include "recorder/image/image.h"
#include "recorder/window_utils.h"

namespace ldv::recorder {

class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  // The pixels of a region of the screen as RGB. Parts of the region outside the screen are
  // black. RuntimeError when the grab fails.
  virtual image::Image grab(const ScreenRegion& region) = 0;
};

using ScreenGrabberFactory = std::function<std::unique_ptr<ScreenGrabber>()>;

// The platform's grabber (X11 shared memory or XGetImage, CoreGraphics, GDI).
std::unique_ptr<ScreenGrabber> create_screen_grabber();

}  // namespace ldv::recorder
