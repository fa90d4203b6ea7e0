#pragma once
// PNG and JPEG encoding and decoding. Decoding gives 8-bit images: gray stays gray, palette and
// 16-bit files are expanded and reduced to 8 bits, files with transparency come back RGBA.
// Undecodable bytes are a ValueError; file system failures are the errors of common/fs.h.
#include <filesystem>
#include <string>
#include <string_view>

#include "recorder/image/image.h"

namespace ldv::image {

// zlib level 0 writes stored (uncompressed) deflate blocks: the frame writer uses it so that a
// recording is never limited by compression speed.
constexpr int PNG_COMPRESSION_UNCOMPRESSED = 0;
constexpr int PNG_COMPRESSION_DEFAULT = 6;
constexpr int JPEG_QUALITY_DEFAULT = 75;

std::string encode_png(const Image& image, int compression_level = PNG_COMPRESSION_DEFAULT);
Image decode_png(std::string_view bytes);

// Gray or RGB (RGBA is refused with a ValueError: JPEG has no alpha). Quality 1..100.
std::string encode_jpeg(const Image& image, int quality = JPEG_QUALITY_DEFAULT);
Image decode_jpeg(std::string_view bytes);

// Decodes by content (PNG or JPEG signature); anything else is a ValueError.
Image decode_image(std::string_view bytes);

Image load_image(const std::filesystem::path& path);
// Writes in place; the parent directory must exist.
void save_png(const std::filesystem::path& path, const Image& image,
              int compression_level = PNG_COMPRESSION_DEFAULT);
void save_jpeg(const std::filesystem::path& path, const Image& image, int quality = JPEG_QUALITY_DEFAULT);

}  // namespace ldv::image
