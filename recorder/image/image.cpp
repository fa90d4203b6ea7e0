#include "recorder/image/image.h"

#include <cassert>
#include <ostream>
#include <string>

#include "common/errors.h"

namespace ldv::image {

int channel_count(PixelMode mode) {
  switch (mode) {
    case PixelMode::Gray: return 1;
    case PixelMode::Rgb: return 3;
    case PixelMode::Rgba: return 4;
  }
  return 3;
}

const char* pixel_mode_name(PixelMode mode) {
  switch (mode) {
    case PixelMode::Gray: return "L";
    case PixelMode::Rgb: return "RGB";
    case PixelMode::Rgba: return "RGBA";
  }
  return "RGB";
}

Image::Image(int width, int height, PixelMode mode) : width_(width), height_(height), mode_(mode) {
  if (width < 0 || height < 0) {
    throw ValueError("Image size must not be negative: " + std::to_string(width) + "x" + std::to_string(height));
  }
  pixels_.assign(static_cast<std::size_t>(width) * height * channel_count(mode), 0);
}

Image::Image(int width, int height, PixelMode mode, std::vector<std::uint8_t> pixels)
    : width_(width), height_(height), mode_(mode), pixels_(std::move(pixels)) {
  if (width < 0 || height < 0) {
    throw ValueError("Image size must not be negative: " + std::to_string(width) + "x" + std::to_string(height));
  }
  const std::size_t expected = static_cast<std::size_t>(width) * height * channel_count(mode);
  if (pixels_.size() != expected) {
    throw ValueError("Pixel buffer holds " + std::to_string(pixels_.size()) + " bytes; a " + std::to_string(width) +
                     "x" + std::to_string(height) + " " + pixel_mode_name(mode) + " image needs " +
                     std::to_string(expected) + ".");
  }
}

std::ostream& operator<<(std::ostream& out, const Color& color) {
  return out << '(' << int{color.r} << ", " << int{color.g} << ", " << int{color.b} << ')';
}

Color Image::rgb_at(int x, int y) const {
  assert(x >= 0 && x < width_ && y >= 0 && y < height_);
  const std::uint8_t* p = pixel(x, y);
  if (mode_ == PixelMode::Gray) return {p[0], p[0], p[0]};
  return {p[0], p[1], p[2]};
}

void Image::release() {
  std::vector<std::uint8_t>().swap(pixels_);
  width_ = 0;
  height_ = 0;
}

std::uint8_t luma(Color c) {
  // 0.299, 0.587 and 0.114 scaled by 65536; the weights sum to exactly 65536.
  return static_cast<std::uint8_t>((c.r * 19595u + c.g * 38470u + c.b * 7471u + 0x8000u) >> 16);
}

Image to_rgb(const Image& image) {
  if (image.mode() == PixelMode::Rgb) return image;
  Image out(image.width(), image.height(), PixelMode::Rgb);
  const std::size_t n = static_cast<std::size_t>(image.width()) * image.height();
  const std::uint8_t* src = image.data();
  std::uint8_t* dst = out.data();
  if (image.mode() == PixelMode::Gray) {
    for (std::size_t i = 0; i < n; ++i, dst += 3) dst[0] = dst[1] = dst[2] = src[i];
  } else {
    for (std::size_t i = 0; i < n; ++i, src += 4, dst += 3) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
    }
  }
  return out;
}

Image to_gray(const Image& image) {
  if (image.mode() == PixelMode::Gray) return image;
  Image out(image.width(), image.height(), PixelMode::Gray);
  const std::size_t n = static_cast<std::size_t>(image.width()) * image.height();
  const int step = image.channels();
  const std::uint8_t* src = image.data();
  std::uint8_t* dst = out.data();
  for (std::size_t i = 0; i < n; ++i, src += step) dst[i] = luma({src[0], src[1], src[2]});
  return out;
}

Image to_rgba(const Image& image) {
  if (image.mode() == PixelMode::Rgba) return image;
  Image out(image.width(), image.height(), PixelMode::Rgba);
  const std::size_t n = static_cast<std::size_t>(image.width()) * image.height();
  const int step = image.channels();
  const std::uint8_t* src = image.data();
  std::uint8_t* dst = out.data();
  for (std::size_t i = 0; i < n; ++i, src += step, dst += 4) {
    if (step == 1) {
      dst[0] = dst[1] = dst[2] = src[0];
    } else {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
    }
    dst[3] = 255;
  }
  return out;
}

Image convert(const Image& image, PixelMode mode) {
  switch (mode) {
    case PixelMode::Gray: return to_gray(image);
    case PixelMode::Rgb: return to_rgb(image);
    case PixelMode::Rgba: return to_rgba(image);
  }
  return to_rgb(image);
}

Image rgb_from_bgrx(const std::uint8_t* data, int width, int height, std::size_t stride) {
  if (width < 0 || height < 0 || (width > 0 && stride < static_cast<std::size_t>(width) * 4)) {
    throw ValueError("Invalid BGRX buffer layout.");
  }
  Image out(width, height, PixelMode::Rgb);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = data + static_cast<std::size_t>(y) * stride;
    std::uint8_t* dst = out.row(y);
    for (int x = 0; x < width; ++x, src += 4, dst += 3) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
    }
  }
  return out;
}

}  // namespace ldv::image
