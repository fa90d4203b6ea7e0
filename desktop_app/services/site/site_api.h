#pragma once
// The site's JSON API (blocking calls on the calling thread). Calls that need a user take a token
// provider, so that the single retry after a 401 uses the refreshed token.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "desktop_app/services/site/site_config.h"

namespace ldv::services {

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  virtual std::string access_token() const = 0;
  // True when a usable access token is held afterwards (single-flight across threads).
  virtual bool refresh() = 0;
};

// Text: "[{http_status} {code}] {message}", or "[{code}] {message}" without a status.
class LdvApiError : public RuntimeError {
 public:
  LdvApiError(std::string code, std::string message, std::optional<int> http_status);
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  std::optional<int> http_status() const { return http_status_; }

 private:
  std::string code_;
  std::string message_;
  std::optional<int> http_status_;
};

// (bytes received so far, total bytes or -1 when unknown)
using DownloadProgress = std::function<void(std::uint64_t received, std::int64_t total)>;

struct PublishRequest {
  std::string title;
  std::string description_html;
  std::string version;
  std::filesystem::path package_path;
  std::filesystem::path preview_image_path;
  std::string package_sha256;
  std::string game;      // "" when not chosen
  std::string category;  // "" when not chosen
};

class SiteApi {
 public:
  explicit SiteApi(LdvConfig config);
  const LdvConfig& config() const { return config_; }

  // `stop` (optional) ends the call within a second as TransferStopped, as for downloads.
  nlohmann::json fetch_project_detail(const std::string& slug, long timeout_s = 30,
                                      const std::atomic<bool>* stop = nullptr) const;
  // Streams to `destination`.part, renamed into place at the end; nothing is left on failure. The
  // stop flag ends the transfer within a second, also when it has stalled (TransferStopped).
  std::filesystem::path download_package(const std::string& slug, const std::string& version_id,
                                         const std::filesystem::path& destination, TokenProvider* tokens = nullptr,
                                         const DownloadProgress& progress = {},
                                         const std::atomic<bool>* stop = nullptr) const;
  nlohmann::json record_project_import(const std::string& slug, const std::string& version_id,
                                       TokenProvider& tokens) const;
  nlohmann::json fetch_latest_update(const std::string& platform, const std::string& channel,
                                     const std::string& current_version,
                                     const std::atomic<bool>* stop = nullptr) const;
  nlohmann::json fetch_publish_schema() const;
  nlohmann::json publish_project(const PublishRequest& request, TokenProvider& tokens,
                                 const std::atomic<bool>* stop = nullptr) const;
  nlohmann::json upload_version(const std::string& slug, const std::string& version,
                                const std::filesystem::path& package_path, const std::string& package_sha256,
                                TokenProvider& tokens, const std::atomic<bool>* stop = nullptr) const;

 private:
  LdvConfig config_;
};

// Content type of a preview image from its extension ("image/png" when unknown).
std::string preview_content_type(const std::filesystem::path& path);

}  // namespace ldv::services
