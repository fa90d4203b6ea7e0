#pragma once
// PNG and JPEG encoding and decoding. Decoding gives 8-bit images: gray stays gray, palette and
// 16-bit files are expanded and reduced to 8 bits, files with transparency come back RGBA.
// Undecodable bytes are a ValueError; file system failures are the errors of common/fs.h.
#include <cstdint>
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

// Largest image a decoder accepts. Dataset frames are 224x224 and the largest thing ever read is
// a window grab, so anything beyond a big screen is a damaged or hostile file; the header's
// declared size is checked before any pixel memory is allocated (a 74-byte PNG can otherwise
// claim 20000x20000 and cost gigabytes). 8192x8192 pixels in total is 256 MiB as RGBA.
constexpr std::uint64_t MAX_DECODED_IMAGE_SIDE = 16384;
constexpr std::uint64_t MAX_DECODED_IMAGE_PIXELS = 8192ull * 8192ull;

bool fits_decoded_image_limits(std::uint64_t width, std::uint64_t height);
// "declared size {w}x{h} exceeds the limit of 16384 pixels per side and 67108864 pixels in
// total"
std::string decoded_image_limit_message(std::uint64_t width, std::uint64_t height);

std::string encode_png(const Image& image, int compression_level = PNG_COMPRESSION_DEFAULT);
Image decode_png(std::string_view bytes);

// Gray or RGB (RGBA is refused with a ValueError: JPEG has no alpha). Quality 1..100.
std::string encode_jpeg(const Image& image, int quality = JPEG_QUALITY_DEFAULT);
Image decode_jpeg(std::string_view bytes);

// Decodes by content (PNG or JPEG signature); anything else is a ValueError.
Image decode_image(std::string_view bytes);

// Decoding failures (also a size beyond the limits above) are ValueErrors that begin with the
// file's path.
Image load_image(const std::filesystem::path& path);
// Writes in place; the parent directory must exist.
void save_png(const std::filesystem::path& path, const Image& image,
              int compression_level = PNG_COMPRESSION_DEFAULT);
void save_jpeg(const std::filesystem::path& path, const Image& image, int quality = JPEG_QUALITY_DEFAULT);

}  // namespace ldv::image
