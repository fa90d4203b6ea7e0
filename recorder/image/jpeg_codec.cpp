// JPEG through libjpeg. Like libpng it leaves by longjmp on errors, so the libjpeg sessions run
// in functions that keep C++ objects in the caller's frame.
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors.h"
#include "recorder/image/codec.h"

namespace ldv::image {
namespace {

struct JpegErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void on_jpeg_error(j_common_ptr cinfo) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, manager->text);
  std::longjmp(manager->jump, 1);
}

void on_jpeg_message(j_common_ptr, int) {}

bool write_jpeg(const Image& image, int quality, unsigned char** buffer, unsigned long* size,
                JpegErrorManager* errors) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&errors->base);
  errors->base.error_exit = on_jpeg_error;
  errors->base.emit_message = on_jpeg_message;
  if (setjmp(errors->jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buffer, size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width());
  cinfo.image_height = static_cast<JDIMENSION>(image.height());
  cinfo.input_components = image.channels();
  cinfo.in_color_space = image.mode() == PixelMode::Gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.row(static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

struct DecodedJpeg {
  bool oversized = false;  // the frame header declares a size beyond the decode limits
  std::uint64_t declared_width = 0;
  std::uint64_t declared_height = 0;
  int width = 0;
  int height = 0;
  PixelMode mode = PixelMode::Rgb;
  std::vector<std::uint8_t> pixels;
};

bool read_jpeg(const unsigned char* data, unsigned long size, DecodedJpeg* decoded, JpegErrorManager* errors) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&errors->base);
  errors->base.error_exit = on_jpeg_error;
  errors->base.emit_message = on_jpeg_message;
  if (setjmp(errors->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);
  // Checked before jpeg_start_decompress, which allocates buffers by the declared width.
  decoded->declared_width = cinfo.image_width;
  decoded->declared_height = cinfo.image_height;
  if (!fits_decoded_image_limits(decoded->declared_width, decoded->declared_height)) {
    decoded->oversized = true;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  if (cinfo.jpeg_color_space == JCS_GRAYSCALE) {
    cinfo.out_color_space = JCS_GRAYSCALE;
  } else if (cinfo.jpeg_color_space == JCS_YCbCr || cinfo.jpeg_color_space == JCS_RGB) {
    cinfo.out_color_space = JCS_RGB;
  } else {
    std::strcpy(errors->text, "unsupported colour space (only gray and RGB are read)");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_start_decompress(&cinfo);
  decoded->width = static_cast<int>(cinfo.output_width);
  decoded->height = static_cast<int>(cinfo.output_height);
  decoded->mode = cinfo.output_components == 1 ? PixelMode::Gray : PixelMode::Rgb;
  const std::size_t row_bytes = static_cast<std::size_t>(cinfo.output_width) * cinfo.output_components;
  try {
    decoded->pixels.resize(row_bytes * cinfo.output_height);
  } catch (...) {
    std::strcpy(errors->text, "out of memory while decoding");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = decoded->pixels.data() + row_bytes * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

std::string encode_jpeg(const Image& image, int quality) {
  if (image.empty()) throw ValueError("Cannot encode an empty image as JPEG.");
  if (image.mode() == PixelMode::Rgba) throw ValueError("JPEG cannot store an alpha channel; convert to RGB first.");
  if (quality < 1 || quality > 100) {
    throw ValueError("JPEG quality must be between 1 and 100, got " + std::to_string(quality) + ".");
  }
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  JpegErrorManager errors{};
  const bool ok = write_jpeg(image, quality, &buffer, &size, &errors);
  std::string out;
  if (ok && buffer != nullptr) out.assign(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  if (!ok) throw RuntimeError(std::string("JPEG encoding failed: ") + errors.text);
  return out;
}

Image decode_jpeg(std::string_view bytes) {
  if (bytes.size() < 3 || static_cast<unsigned char>(bytes[0]) != 0xFF || static_cast<unsigned char>(bytes[1]) != 0xD8) {
    throw ValueError("Data is not a JPEG image.");
  }
  DecodedJpeg decoded;
  JpegErrorManager errors{};
  if (!read_jpeg(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()),
                 &decoded, &errors)) {
    if (decoded.oversized) {
      throw ValueError("Cannot decode JPEG image: " +
                       decoded_image_limit_message(decoded.declared_width, decoded.declared_height) + ".");
    }
    throw ValueError(std::string("Cannot decode JPEG image: ") + errors.text);
  }
  return Image(decoded.width, decoded.height, decoded.mode, std::move(decoded.pixels));
}

}  // namespace ldv::image
