#include "recorder/image/codec.h"

#include <algorithm>

#include "common/errors.h"
#include "common/fs.h"

namespace ldv::image {

bool fits_decoded_image_limits(std::uint64_t width, std::uint64_t height) {
  return width <= MAX_DECODED_IMAGE_SIDE && height <= MAX_DECODED_IMAGE_SIDE &&
         width * height <= MAX_DECODED_IMAGE_PIXELS;
}

std::string decoded_image_limit_message(std::uint64_t width, std::uint64_t height) {
  return "declared size " + std::to_string(width) + "x" + std::to_string(height) + " exceeds the limit of " +
         std::to_string(MAX_DECODED_IMAGE_SIDE) + " pixels per side and " + std::to_string(MAX_DECODED_IMAGE_PIXELS) +
         " pixels in total";
}

Image decode_image(std::string_view bytes) {
  static constexpr unsigned char PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() >= 8 && std::equal(bytes.begin(), bytes.begin() + 8, PNG_SIGNATURE,
                                      [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; })) {
    return decode_png(bytes);
  }
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF) {
    return decode_jpeg(bytes);
  }
  throw ValueError("Unrecognised image data (expected PNG or JPEG).");
}

Image load_image(const std::filesystem::path& path) {
  const std::string bytes = read_file_bytes(path);
  try {
    return decode_image(bytes);
  } catch (const ValueError& error) {
    throw ValueError(path_text(path) + ": " + error.what());
  }
}

void save_png(const std::filesystem::path& path, const Image& image, int compression_level) {
  write_file_bytes(path, encode_png(image, compression_level));
}

void save_jpeg(const std::filesystem::path& path, const Image& image, int quality) {
  write_file_bytes(path, encode_jpeg(image, quality));
}

}  // namespace ldv::image
