// Windows screen-region grabber: GDI copies from the screen device context into a 32-bit
// top-down DIB section that is kept between grabs of the same size.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <string>

#include "common/errors.h"
#include "recorder/capture/platform.h"

namespace ldv::recorder {
namespace {

class GdiScreenGrabber final : public ScreenGrabber {
 public:
  GdiScreenGrabber() {
    screen_ = GetDC(nullptr);
    if (screen_ == nullptr) throw RuntimeError("Cannot open the screen device context.");
    memory_ = CreateCompatibleDC(screen_);
    if (memory_ == nullptr) {
      ReleaseDC(nullptr, screen_);
      throw RuntimeError("Cannot create a memory device context.");
    }
  }

  ~GdiScreenGrabber() override {
    release_bitmap();
    DeleteDC(memory_);
    ReleaseDC(nullptr, screen_);
  }

  image::Image grab(const ScreenRegion& region) override {
    if (region.width <= 0 || region.height <= 0) throw RuntimeError("Cannot grab an empty screen region.");
    if (bitmap_ == nullptr || width_ != region.width || height_ != region.height) make_bitmap(region.width, region.height);
    // Parts outside the desktop come back black.
    if (!BitBlt(memory_, 0, 0, region.width, region.height, screen_, region.left, region.top, SRCCOPY | CAPTUREBLT)) {
      throw RuntimeError("Windows screen grab failed (error " + std::to_string(GetLastError()) + ").");
    }
    GdiFlush();
    return image::rgb_from_bgrx(static_cast<const std::uint8_t*>(pixels_), region.width, region.height,
                                static_cast<std::size_t>(region.width) * 4);
  }

 private:
  void make_bitmap(int width, int height) {
    release_bitmap();
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    bitmap_ = CreateDIBSection(screen_, &info, DIB_RGB_COLORS, &pixels_, nullptr, 0);
    if (bitmap_ == nullptr || pixels_ == nullptr) throw RuntimeError("Cannot allocate the screen grab buffer.");
    previous_ = SelectObject(memory_, bitmap_);
    width_ = width;
    height_ = height;
  }

  void release_bitmap() {
    if (bitmap_ == nullptr) return;
    SelectObject(memory_, previous_);
    DeleteObject(bitmap_);
    bitmap_ = nullptr;
    pixels_ = nullptr;
  }

  HDC screen_ = nullptr;
  HDC memory_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  void* pixels_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace

std::unique_ptr<ScreenGrabber> platform::create_screen_grabber() { return std::make_unique<GdiScreenGrabber>(); }

}  // namespace ldv::recorder
