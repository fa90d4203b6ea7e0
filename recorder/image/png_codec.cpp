// PNG through libpng. libpng reports errors by longjmp, so each libpng session runs in a small
// function whose frame holds only plain locals after setjmp; C++ objects live in the caller.
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors.h"
#include "recorder/image/codec.h"

namespace ldv::image {
namespace {

constexpr std::size_t ERROR_TEXT_SIZE = 256;

void on_png_error(png_structp png, png_const_charp message) {
  auto* text = static_cast<char*>(png_get_error_ptr(png));
  if (text != nullptr) {
    std::strncpy(text, message != nullptr ? message : "unknown libpng error", ERROR_TEXT_SIZE - 1);
    text[ERROR_TEXT_SIZE - 1] = '\0';
  }
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void on_png_write(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  try {
    out->append(reinterpret_cast<const char*>(data), length);
  } catch (...) {
    png_error(png, "out of memory while encoding");
  }
}

void on_png_flush(png_structp) {}

int png_color_type(PixelMode mode) {
  switch (mode) {
    case PixelMode::Gray: return PNG_COLOR_TYPE_GRAY;
    case PixelMode::Rgb: return PNG_COLOR_TYPE_RGB;
    case PixelMode::Rgba: return PNG_COLOR_TYPE_RGB_ALPHA;
  }
  return PNG_COLOR_TYPE_RGB;
}

bool write_png(const Image& image, int level, std::string* out, char* error) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, error, on_png_error, on_png_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, on_png_write, on_png_flush);
  png_set_compression_level(png, level);
  // Row filters only help a compressor; without compression they cost time for nothing.
  if (level == 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width()), static_cast<png_uint_32>(image.height()), 8,
               png_color_type(image.mode()), PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < image.height(); ++y) png_write_row(png, const_cast<png_bytep>(image.row(y)));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

struct PngSource {
  const unsigned char* data;
  std::size_t size;
  std::size_t position;
};

void on_png_read(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (source->size - source->position < length) png_error(png, "unexpected end of data");
  std::memcpy(out, source->data + source->position, length);
  source->position += length;
}

struct DecodedPng {
  bool oversized = false;  // the header declares a size beyond the decode limits
  std::uint64_t declared_width = 0;
  std::uint64_t declared_height = 0;
  int width = 0;
  int height = 0;
  PixelMode mode = PixelMode::Rgb;
  std::vector<std::uint8_t> pixels;
  std::vector<png_bytep> rows;
};

bool read_png(PngSource* source, DecodedPng* decoded, char* error) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, error, on_png_error, on_png_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, source, on_png_read);
  // libpng's own limit (1000000 per side) still lets a tiny file claim gigabytes and words its
  // refusal vaguely: lift it, and check ours right after the header, before anything is
  // allocated for the pixels.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(png, info);
  decoded->declared_width = png_get_image_width(png, info);
  decoded->declared_height = png_get_image_height(png, info);
  if (!fits_decoded_image_limits(decoded->declared_width, decoded->declared_height)) {
    decoded->oversized = true;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }

  const int color_type = png_get_color_type(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (has_trns) png_set_tRNS_to_alpha(png);
  if (bit_depth == 16) png_set_strip_16(png);
  // Gray with alpha has no mode of its own here: it becomes RGBA.
  const bool gray = (color_type & PNG_COLOR_MASK_COLOR) == 0 && color_type != PNG_COLOR_TYPE_PALETTE;
  const bool alpha = (color_type & PNG_COLOR_MASK_ALPHA) != 0 || has_trns;
  if (gray && alpha) png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  const int channels = png_get_channels(png, info);
  decoded->width = static_cast<int>(png_get_image_width(png, info));
  decoded->height = static_cast<int>(png_get_image_height(png, info));
  if (channels == 1) {
    decoded->mode = PixelMode::Gray;
  } else if (channels == 3) {
    decoded->mode = PixelMode::Rgb;
  } else if (channels == 4) {
    decoded->mode = PixelMode::Rgba;
  } else {
    png_error(png, "unsupported channel layout");
  }
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  if (row_bytes != static_cast<std::size_t>(decoded->width) * channels) png_error(png, "unexpected row layout");
  try {
    decoded->pixels.resize(row_bytes * decoded->height);
    decoded->rows.resize(decoded->height);
  } catch (...) {
    png_error(png, "out of memory while decoding");
  }
  for (int y = 0; y < decoded->height; ++y) decoded->rows[y] = decoded->pixels.data() + row_bytes * y;
  png_read_image(png, decoded->rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

std::string encode_png(const Image& image, int compression_level) {
  if (image.empty()) throw ValueError("Cannot encode an empty image as PNG.");
  if (compression_level < 0 || compression_level > 9) {
    throw ValueError("PNG compression level must be between 0 and 9, got " + std::to_string(compression_level) + ".");
  }
  std::string out;
  out.reserve(image.byte_size() + image.height() + 1024);
  char error[ERROR_TEXT_SIZE] = "could not create the encoder";
  if (!write_png(image, compression_level, &out, error)) throw RuntimeError(std::string("PNG encoding failed: ") + error);
  return out;
}

Image decode_png(std::string_view bytes) {
  PngSource source{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  if (bytes.size() < 8 || png_sig_cmp(source.data, 0, 8) != 0) throw ValueError("Data is not a PNG image.");
  DecodedPng decoded;
  char error[ERROR_TEXT_SIZE] = "could not create the decoder";
  if (!read_png(&source, &decoded, error)) {
    if (decoded.oversized) {
      throw ValueError("Cannot decode PNG image: " +
                       decoded_image_limit_message(decoded.declared_width, decoded.declared_height) + ".");
    }
    throw ValueError(std::string("Cannot decode PNG image: ") + error);
  }
  return Image(decoded.width, decoded.height, decoded.mode, std::move(decoded.pixels));
}

}  // namespace ldv::image
