#pragma once
// Paths named inside a training configuration (keybind files, dataset directories) are UTF-8
// text, relative to the configuration's base directory unless absolute.
#include <filesystem>
#include <string_view>

namespace ldv::models::v1 {

std::filesystem::path resolve_config_path(std::string_view text, const std::filesystem::path& base_dir);

}  // namespace ldv::models::v1
