// X11 screen-region grabber. With the MIT-SHM extension the server copies the region straight
// into a shared memory segment the grabber keeps between grabs (about 30x faster than
// XGetImage, which sends the pixels over the socket); without it, or when attaching the segment
// fails (a remote display), plain XGetImage is used.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include "common/errors.h"
#include "recorder/capture/platform.h"
#include "recorder/capture/x11_display.h"
// Xlib last.
#include "recorder/capture/x11_connection.h"
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace ldv::recorder {
namespace {

struct ChannelMask {
  int shift = 0;
  int bits = 0;

  explicit ChannelMask(unsigned long mask) {
    if (mask == 0) return;
    while ((mask & 1) == 0) {
      mask >>= 1;
      ++shift;
    }
    while (mask & 1) {
      mask >>= 1;
      ++bits;
    }
  }

  std::uint8_t value(unsigned long pixel) const {
    if (bits == 0) return 0;
    const unsigned long v = (pixel >> shift) & ((1ul << bits) - 1);
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    return static_cast<std::uint8_t>(v * 255 / ((1ul << bits) - 1));
  }
};

// Copies an XImage into `out` at (dx, dy).
void copy_ximage(XImage* source, image::Image& out, int dx, int dy) {
  const bool bgrx = source->bits_per_pixel == 32 && source->byte_order == LSBFirst &&
                    source->red_mask == 0xFF0000 && source->green_mask == 0xFF00 && source->blue_mask == 0xFF;
  if (bgrx) {
    for (int y = 0; y < source->height; ++y) {
      const auto* src = reinterpret_cast<const std::uint8_t*>(source->data) +
                        static_cast<std::size_t>(y) * source->bytes_per_line;
      std::uint8_t* dst = out.pixel(dx, dy + y);
      for (int x = 0; x < source->width; ++x, src += 4, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
      }
    }
    return;
  }
  const ChannelMask red(source->red_mask), green(source->green_mask), blue(source->blue_mask);
  for (int y = 0; y < source->height; ++y) {
    std::uint8_t* dst = out.pixel(dx, dy + y);
    for (int x = 0; x < source->width; ++x, dst += 3) {
      const unsigned long pixel = XGetPixel(source, x, y);
      dst[0] = red.value(pixel);
      dst[1] = green.value(pixel);
      dst[2] = blue.value(pixel);
    }
  }
}

class X11ScreenGrabber final : public ScreenGrabber {
 public:
  explicit X11ScreenGrabber(bool allow_shm) : display_(x11::open_display()) {
    Display* d = display_.get();
    root_ = DefaultRootWindow(d);
    visual_ = DefaultVisual(d, DefaultScreen(d));
    depth_ = DefaultDepth(d, DefaultScreen(d));
    int major = 0, minor = 0;
    Bool pixmaps = False;
    use_shm_ = allow_shm && XShmQueryVersion(d, &major, &minor, &pixmaps) == True;
  }

  ~X11ScreenGrabber() override { release_shm_image(); }

  image::Image grab(const ScreenRegion& region) override {
    if (region.width <= 0 || region.height <= 0) throw RuntimeError("Cannot grab an empty screen region.");
    Display* d = display_.get();
    ::Window root_return = 0;
    int rx = 0, ry = 0;
    unsigned int root_width = 0, root_height = 0, border = 0, depth = 0;
    XGetGeometry(d, root_, &root_return, &rx, &ry, &root_width, &root_height, &border, &depth);

    image::Image out(region.width, region.height, image::PixelMode::Rgb);
    const int x0 = std::max(region.left, 0);
    const int y0 = std::max(region.top, 0);
    const int x1 = std::min(region.left + region.width, static_cast<int>(root_width));
    const int y1 = std::min(region.top + region.height, static_cast<int>(root_height));
    if (x1 <= x0 || y1 <= y0) return out;  // entirely off screen: black
    const int w = x1 - x0;
    const int h = y1 - y0;

    if (use_shm_ && grab_shared(x0, y0, w, h)) {
      copy_ximage(shm_image_, out, x0 - region.left, y0 - region.top);
      return out;
    }
    x11::ErrorTrap trap(d);
    XImage* fetched = XGetImage(d, root_, x0, y0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (trap.failed() || fetched == nullptr) {
      if (fetched != nullptr) XDestroyImage(fetched);
      throw RuntimeError("X11 screen grab failed (error code " + std::to_string(trap.error_code()) + ").");
    }
    copy_ximage(fetched, out, x0 - region.left, y0 - region.top);
    XDestroyImage(fetched);
    return out;
  }

 private:
  // Grabs into the kept shared segment, (re)creating it when the size changed. False (and
  // shared memory switched off for good) when the server cannot use it.
  bool grab_shared(int x, int y, int w, int h) {
    if (shm_image_ == nullptr || shm_image_->width != w || shm_image_->height != h) {
      release_shm_image();
      if (!create_shm_image(w, h)) {
        use_shm_ = false;
        return false;
      }
    }
    x11::ErrorTrap trap(display_.get());
    const Bool ok = XShmGetImage(display_.get(), root_, shm_image_, x, y, AllPlanes);
    if (trap.failed() || !ok) {
      release_shm_image();
      use_shm_ = false;
      return false;
    }
    return true;
  }

  bool create_shm_image(int w, int h) {
    Display* d = display_.get();
    XImage* image = XShmCreateImage(d, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &shm_info_,
                                    static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (image == nullptr) return false;
    shm_info_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height,
                             IPC_CREAT | 0600);
    if (shm_info_.shmid < 0) {
      XDestroyImage(image);
      return false;
    }
    void* address = shmat(shm_info_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(shm_info_.shmid, IPC_RMID, nullptr);
      XDestroyImage(image);
      return false;
    }
    shm_info_.shmaddr = image->data = static_cast<char*>(address);
    shm_info_.readOnly = False;
    x11::ErrorTrap trap(d);
    const Bool attached = XShmAttach(d, &shm_info_);
    const bool failed = trap.failed() || !attached;
    // Marked for removal now: the segment disappears once both sides detach, even after a crash.
    shmctl(shm_info_.shmid, IPC_RMID, nullptr);
    if (failed) {
      image->data = nullptr;
      XDestroyImage(image);
      shmdt(shm_info_.shmaddr);
      return false;
    }
    shm_image_ = image;
    return true;
  }

  void release_shm_image() {
    if (shm_image_ == nullptr) return;
    {
      x11::ErrorTrap trap(display_.get());
      XShmDetach(display_.get(), &shm_info_);
    }
    shm_image_->data = nullptr;  // the pixels belong to the segment, not to Xlib's allocator
    XDestroyImage(shm_image_);
    shmdt(shm_info_.shmaddr);
    shm_image_ = nullptr;
  }

  x11::DisplayPtr display_;
  ::Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  bool use_shm_ = false;
  XShmSegmentInfo shm_info_{};
  XImage* shm_image_ = nullptr;
};

}  // namespace

std::unique_ptr<ScreenGrabber> create_x11_screen_grabber(bool use_shared_memory) {
  return std::make_unique<X11ScreenGrabber>(use_shared_memory);
}

std::unique_ptr<ScreenGrabber> platform::create_screen_grabber() { return create_x11_screen_grabber(true); }

}  // namespace ldv::recorder
