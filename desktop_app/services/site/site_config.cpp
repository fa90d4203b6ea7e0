#include "desktop_app/services/site/site_config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "common/paths.h"

#ifndef LDV_SITE_URL_PROD
#error "LDV_SITE_URL_PROD must be defined by the build"
#endif
#ifndef LDV_SITE_URL_DEV
#error "LDV_SITE_URL_DEV must be defined by the build"
#endif
#ifndef LDV_SITE_URL_LOCAL
#error "LDV_SITE_URL_LOCAL must be defined by the build"
#endif

namespace ldv::services {
namespace {

std::string trim(std::string_view text) {
  const auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto first = std::find_if_not(text.begin(), text.end(), is_space);
  auto last = std::find_if_not(text.rbegin(), std::string_view::reverse_iterator(first), is_space).base();
  return std::string(first, last);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The marker is a file anyone with write access to the install can edit: quote it printable and
// short in the warning.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 64)) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (text.size() > 64) out += "...";
  return out;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& site_environments() {
  static const std::vector<std::pair<std::string, std::string>> environments = {
      {"prod", without_trailing_slashes(LDV_SITE_URL_PROD)},
      {"production", without_trailing_slashes(LDV_SITE_URL_PROD)},
      {"dev", without_trailing_slashes(LDV_SITE_URL_DEV)},
      {"development", without_trailing_slashes(LDV_SITE_URL_DEV)},
      {"local", without_trailing_slashes(LDV_SITE_URL_LOCAL)},
  };
  return environments;
}

std::optional<std::string> site_base_url_for(std::string_view env) {
  for (const auto& [key, url] : site_environments()) {
    if (key == env) return url;
  }
  return std::nullopt;
}

std::optional<std::string> read_build_marker(const std::filesystem::path& project_root) {
  const std::filesystem::path path = project_root / "packaging" / "build_env";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::string text;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);  // editors on Windows add a BOM
  std::string value = lower(trim(text));
  if (value.empty()) return std::nullopt;
  if (!site_base_url_for(value)) {
    std::cerr << "warning: the build marker " << path.string() << " names an unknown site environment \""
              << printable(value) << "\"; using the packaged default" << std::endl;
    return std::nullopt;
  }
  return value;
}

std::string default_site_env(bool packaged, const std::optional<std::string>& marker) {
  if (!packaged) return "dev";
  if (marker && site_base_url_for(*marker)) return *marker;
  return "prod";
}

std::string DEFAULT_SITE_ENV() {
  static const std::string env = [] {
    const bool packaged = ldv::paths::is_packaged_build();
    // Development builds never read the marker: the source tree may hold one from a packaging run.
    const std::optional<std::string> marker =
        packaged ? read_build_marker(ldv::paths::PROJECT_ROOT()) : std::nullopt;
    return default_site_env(packaged, marker);
  }();
  return env;
}

std::string DEFAULT_SITE_BASE_URL() { return *site_base_url_for(DEFAULT_SITE_ENV()); }

std::string LdvConfig::url(std::string_view path) const {
  std::string out = site_base_url;
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  return out;
}

LdvConfig resolve_ldv_config(const char* site_env_var, const char* base_url_var, const std::string& default_env) {
  LdvConfig config;
  config.site_env = site_env_var ? lower(trim(site_env_var)) : std::string();
  if (config.site_env.empty()) config.site_env = default_env;

  std::optional<std::string> base = site_base_url_for(config.site_env);
  if (!base) base = site_base_url_for(default_env);
  if (!base) base = site_base_url_for("prod");

  // An empty override would turn every address into a bare path: it counts as unset.
  const std::string override_url = base_url_var ? trim(base_url_var) : std::string();
  config.site_base_url = without_trailing_slashes(override_url.empty() ? *base : override_url);
  return config;
}

LdvConfig load_ldv_config() {
  return resolve_ldv_config(std::getenv("LDV_SITE_ENV"), std::getenv("LDV_SITE_BASE_URL"), DEFAULT_SITE_ENV());
}

}  // namespace ldv::services
