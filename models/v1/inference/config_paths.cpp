#include "models/v1/inference/config_paths.h"

#include <string>

namespace ldv::models::v1 {

std::filesystem::path resolve_config_path(std::string_view text, const std::filesystem::path& base_dir) {
  // Through char8_t so that the text is read as UTF-8 on every platform.
  const std::u8string utf8(text.begin(), text.end());
  std::filesystem::path path(utf8);
  if (path.is_absolute()) return path;
  return base_dir / path;
}

}  // namespace ldv::models::v1
