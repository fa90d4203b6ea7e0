#pragma once
// The in-memory image every capture, frame and feature path passes around: 8 bits per channel,
// rows packed without padding, top row first.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

namespace ldv::image {

enum class PixelMode {
  Gray,  // one channel (luma)
  Rgb,   // R, G, B
  Rgba,  // R, G, B, A (straight alpha)
};

int channel_count(PixelMode mode);
const char* pixel_mode_name(PixelMode mode);  // "L", "RGB", "RGBA"

struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

std::ostream& operator<<(std::ostream& out, const Color& color);  // "(r, g, b)"

class Image {
 public:
  Image() = default;
  // A zero-filled (black, transparent) image. Negative sizes: ValueError.
  Image(int width, int height, PixelMode mode);
  // Takes ownership of packed pixels; their size must be width * height * channels (ValueError).
  Image(int width, int height, PixelMode mode, std::vector<std::uint8_t> pixels);

  int width() const { return width_; }
  int height() const { return height_; }
  PixelMode mode() const { return mode_; }
  int channels() const { return channel_count(mode_); }
  bool empty() const { return width_ <= 0 || height_ <= 0; }
  std::size_t row_bytes() const { return static_cast<std::size_t>(width_) * channels(); }
  std::size_t byte_size() const { return pixels_.size(); }

  std::uint8_t* data() { return pixels_.data(); }
  const std::uint8_t* data() const { return pixels_.data(); }
  std::uint8_t* row(int y) { return pixels_.data() + static_cast<std::size_t>(y) * row_bytes(); }
  const std::uint8_t* row(int y) const { return pixels_.data() + static_cast<std::size_t>(y) * row_bytes(); }
  std::uint8_t* pixel(int x, int y) { return row(y) + static_cast<std::size_t>(x) * channels(); }
  const std::uint8_t* pixel(int x, int y) const { return row(y) + static_cast<std::size_t>(x) * channels(); }
  const std::vector<std::uint8_t>& bytes() const { return pixels_; }

  // RGB value of one pixel (gray is replicated, alpha ignored). No bounds check beyond debug asserts.
  Color rgb_at(int x, int y) const;

  // Frees the pixel memory at once (big grabs are released as soon as the small frame exists).
  void release();

  friend bool operator==(const Image&, const Image&) = default;

 private:
  int width_ = 0;
  int height_ = 0;
  PixelMode mode_ = PixelMode::Rgb;
  std::vector<std::uint8_t> pixels_;
};

// Mode conversions. Gray -> RGB replicates; RGBA -> RGB drops alpha; anything -> gray uses the
// ITU-R BT.601 luma weights in 16-bit fixed point (0.299, 0.587, 0.114), rounded.
Image to_rgb(const Image& image);
Image to_gray(const Image& image);
Image to_rgba(const Image& image);
Image convert(const Image& image, PixelMode mode);

// RGB image from a screen grab laid out as B, G, R, X per pixel (the fourth byte ignored);
// `stride` is the byte distance between rows (>= width * 4).
Image rgb_from_bgrx(const std::uint8_t* data, int width, int height, std::size_t stride);

// BT.601 luma of one colour, as to_gray computes it.
std::uint8_t luma(Color color);

}  // namespace ldv::image
