#include "recorder/image/codec.h"

#include <algorithm>

#include "common/errors.h"
#include "common/fs.h"

namespace ldv::image {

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
