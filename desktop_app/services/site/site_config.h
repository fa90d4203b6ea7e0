#pragma once
// Which product site the program talks to. The base addresses of the environments and the
// build's own environment are build settings; LDV_SITE_ENV / LDV_SITE_BASE_URL choose at run time.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ldv::services {

// The five environment keys with their base addresses (no trailing slash), in this order:
// "prod", "production", "dev", "development", "local".
const std::vector<std::pair<std::string, std::string>>& site_environments();
// The base address of an environment key, or nothing for an unknown key.
std::optional<std::string> site_base_url_for(std::string_view env);

// The build marker (PROJECT_ROOT/packaging/build_env): trimmed, lower-cased; nothing when the file
// is absent, empty or unreadable, and (with a warning on stderr) when it names no known environment.
std::optional<std::string> read_build_marker(const std::filesystem::path& project_root);
// "The marker's value in a packaged build that carries one; otherwise prod (packaged) or dev."
std::string default_site_env(bool packaged, const std::optional<std::string>& marker);
std::string DEFAULT_SITE_ENV();       // for this process
std::string DEFAULT_SITE_BASE_URL();  // base address of DEFAULT_SITE_ENV()

struct LdvConfig {
  std::string site_env;
  std::string site_base_url;  // without trailing slash
  // Base address + path, with exactly one "/" between them when the path lacks a leading one.
  std::string url(std::string_view path) const;
};

// The algorithm with its inputs explicit (null: the variable is unset), for tests.
LdvConfig resolve_ldv_config(const char* site_env_var, const char* base_url_var, const std::string& default_env);
// From the environment variables LDV_SITE_ENV and LDV_SITE_BASE_URL.
LdvConfig load_ldv_config();

}  // namespace ldv::services
