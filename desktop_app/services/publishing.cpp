#include "desktop_app/services/publishing.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "common/errors.h"
#include "desktop_app/services/signing.h"
#include "project_system/packages.h"

namespace ldv::services {
namespace fs = std::filesystem;
using projects::Project;

namespace {

constexpr std::size_t HASH_CHUNK = 1 << 20;

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// A JSON value as record text: strings as they are, numbers and the rest as JSON, null as "".
std::string as_text(const nlohmann::json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}
std::string as_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// The package's temporary directory, removed on every way out of the call.
class TemporaryPackageDir {
 public:
  explicit TemporaryPackageDir(const fs::path& root) {
    std::string pattern = ((root.empty() ? fs::temp_directory_path() : root) / "ldv_publish_XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
      throw RuntimeError("Cannot create a temporary directory for the package in " + fs::path(pattern).parent_path().string());
    }
    path_ = buffer.data();
  }
  ~TemporaryPackageDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TemporaryPackageDir(const TemporaryPackageDir&) = delete;
  TemporaryPackageDir& operator=(const TemporaryPackageDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Logger {
  const PublishEnvironment& environment;
  void operator()(const std::string& line) const {
    if (environment.log) {
      environment.log(line);
    } else {
      std::cerr << line << std::endl;
    }
  }
};

projects::SigningIdentity signing_identity(const PublishEnvironment& environment) {
  return environment.signing_identity ? environment.signing_identity() : get_or_create_signing_identity();
}

// Exports the signed package into `dir` and returns its path.
fs::path build_package(const Project& project, const fs::path& dir, const PublishEnvironment& environment,
                       const Logger& log) {
  log("[publish] building package\u2026");
  const fs::path written = projects::export_project(
      project, dir / (project.metadata.slug + projects::LDVA_PACKAGE_EXT), signing_identity(environment));
  log("[publish] package built: " + written.string());
  return written;
}

}  // namespace

std::optional<Json> current_site_record(const Project& project, const std::string& site_base_url) {
  const std::optional<Json>& record = project.metadata.published_to;
  if (!record || !record->is_object()) return std::nullopt;
  const auto slug = record->find("slug");
  if (slug == record->end() || trimmed(as_text(*slug)).empty()) return std::nullopt;
  std::string recorded_site = site_base_url;
  if (const auto site = record->find("site_base_url"); site != record->end() && !site->is_null()) {
    recorded_site = as_text(*site);
  }
  if (without_trailing_slashes(recorded_site) != without_trailing_slashes(site_base_url)) return std::nullopt;
  return *record;
}

PublishButtonState publish_button_state(const std::optional<Project>& project, bool signed_in,
                                        const std::function<bool()>& has_saved_model,
                                        const std::string& site_base_url) {
  PublishButtonState state;
  if (!project || project->is_inference_only()) return state;
  state.visible = true;
  state.mode = current_site_record(*project, site_base_url) ? "update" : "publish";
  if (!signed_in) {
    state.tooltip = PUBLISH_TOOLTIP_SIGN_IN;
  } else if (!has_saved_model || !has_saved_model()) {
    state.tooltip = PUBLISH_TOOLTIP_NO_MODEL;
  } else {
    state.enabled = true;
  }
  return state;
}

PublishButtonState publish_button_state(const std::optional<Project>& project, bool signed_in,
                                        const std::string& site_base_url) {
  return publish_button_state(
      project, signed_in,
      [&project] {
        try {
          return !projects::scan_saved_models(*project).empty();
        } catch (const std::exception&) {
          return false;
        }
      },
      site_base_url);
}

std::string package_sha256(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw FileNotFoundError("Package not found: " + file.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw RuntimeError("SHA-256 is not available");
  }
  std::vector<char> chunk(HASH_CHUNK);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const std::streamsize got = in.gcount();
    if (got > 0) EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(got));
  }
  if (in.bad()) throw RuntimeError("Cannot read " + file.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static const char* HEX = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(HEX[digest[i] >> 4]);
    hex.push_back(HEX[digest[i] & 0xF]);
  }
  return hex;
}

Project publish(const Project& project, const LdvConfig& config, TokenProvider& tokens, const std::string& title,
                const std::string& description_html, const std::string& version, const fs::path& preview_image,
                const std::string& game, const std::string& category, const PublishEnvironment& environment) {
  const Logger log{environment};
  nlohmann::json reply;
  {
    TemporaryPackageDir dir(environment.temp_root);
    const fs::path package = build_package(project, dir.path(), environment, log);
    PublishRequest request;
    request.title = title;
    request.description_html = description_html;
    request.version = version;
    request.package_path = package;
    request.preview_image_path = preview_image;
    request.package_sha256 = package_sha256(package);
    request.game = game;
    request.category = category;
    log("[LDV publish] slug='" + project.metadata.slug + "' version='" + version + "' sha256=" +
        request.package_sha256 + " size=" + std::to_string(fs::file_size(package)));
    log("[LDV publish] POST " + config.url("/api/projects/publish/"));
    reply = SiteApi(config).publish_project(request, tokens, environment.stop);
    log("[LDV publish] reply: " + reply.dump());
  }

  if (!reply.is_object() || !reply.contains("project") || !reply["project"].is_object()) {
    throw RuntimeError("Server response did not include a project block.");
  }
  const nlohmann::json& site_project = reply["project"];
  std::string latest = version;
  if (reply.contains("version") && reply["version"].is_object() && reply["version"].contains("version") &&
      !reply["version"]["version"].is_null()) {
    latest = as_text(reply["version"]["version"]);
  } else if (site_project.contains("latest_version") && !site_project["latest_version"].is_null()) {
    latest = as_text(site_project["latest_version"]);
  }
  Json record = Json::object();
  record["site_base_url"] = config.site_base_url;
  record["slug"] = site_project.contains("slug") ? as_text(site_project["slug"]) : std::string();
  record["id"] = site_project.contains("id") ? Json::parse(site_project["id"].dump()) : Json(nullptr);
  record["latest_version"] = latest;
  return projects::set_published_to(project, record);
}

Project upload_new_version(const Project& project, const LdvConfig& config, TokenProvider& tokens,
                           const std::string& version, const PublishEnvironment& environment) {
  const std::optional<Json>& existing = project.metadata.published_to;
  const std::string slug = existing && existing->is_object() && existing->contains("slug")
                               ? trimmed(as_text(existing->at("slug")))
                               : std::string();
  if (slug.empty()) throw RuntimeError("This project has not been published yet.");

  const Logger log{environment};
  nlohmann::json reply;
  {
    TemporaryPackageDir dir(environment.temp_root);
    const fs::path package = build_package(project, dir.path(), environment, log);
    const std::string sha256 = package_sha256(package);
    log("[LDV upload-version] slug='" + slug + "' version='" + version + "' sha256=" + sha256 +
        " size=" + std::to_string(fs::file_size(package)));
    log("[LDV upload-version] POST " + config.url("/api/projects/" + slug + "/versions/"));
    reply = SiteApi(config).upload_version(slug, version, package, sha256, tokens, environment.stop);
    log("[LDV upload-version] reply: " + reply.dump());
  }

  std::string latest = version;
  if (reply.is_object() && reply.contains("version") && reply["version"].is_object() &&
      reply["version"].contains("version") && !reply["version"]["version"].is_null()) {
    latest = as_text(reply["version"]["version"]);
  }
  Json record = *existing;
  record["latest_version"] = latest;
  return projects::set_published_to(project, record);
}

bool published_copy_exists(const LdvConfig& config, const std::string& slug, long timeout_s,
                           const std::atomic<bool>* stop) {
  try {
    SiteApi(config).fetch_project_detail(slug, timeout_s, stop);
  } catch (const LdvApiError& error) {
    return error.http_status() != 404;
  } catch (const std::exception&) {
    return true;  // no answer is no evidence
  }
  return true;
}

}  // namespace ldv::services
