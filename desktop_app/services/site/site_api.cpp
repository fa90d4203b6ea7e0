#include "desktop_app/services/site/site_api.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "desktop_app/services/site/http_client.h"

namespace ldv::services {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t DOWNLOAD_CHUNK = 262144;
constexpr long DETAIL_TIMEOUT_S = 30;
constexpr long DOWNLOAD_TIMEOUT_S = 300;
constexpr long IMPORT_TIMEOUT_S = 30;
constexpr long UPDATE_TIMEOUT_S = 10;
constexpr long SCHEMA_TIMEOUT_S = 10;
constexpr long UPLOAD_TIMEOUT_S = 300;

std::string error_text(const std::string& code, const std::string& message, std::optional<int> status) {
  if (status) return "[" + std::to_string(*status) + " " + code + "] " + message;
  return "[" + code + "] " + message;
}

// A JSON value "as text": strings as themselves, anything else in its compact JSON form.
std::string as_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json parse_json(const std::string& body) {
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

nlohmann::json object_or_empty(const nlohmann::json& value) {
  return value.is_object() ? value : nlohmann::json::object();
}

// Every status of 400 or above becomes an LdvApiError built from the reply.
void raise_for_status(const net::Response& response) {
  if (response.status < 400) return;
  const int status = static_cast<int>(response.status);
  const nlohmann::json body = parse_json(response.body);
  if (body.is_discarded()) {
    const std::string reason = response.reason.empty() ? "Request failed" : response.reason;
    throw LdvApiError("http_error", "Server error " + std::to_string(status) + ": " + reason, status);
  }
  if (body.is_object() && body.contains("error") && body["error"].is_object()) {
    const nlohmann::json& error = body["error"];
    const bool has_code = error.contains("code") && !error["code"].is_null();
    const bool has_message = error.contains("message") && !error["message"].is_null();
    throw LdvApiError(has_code ? as_text(error["code"]) : "unknown_error",
                      has_message ? as_text(error["message"]) : "", status);
  }
  const std::string text = as_text(body);
  throw LdvApiError("http_error", text.empty() ? "Request failed" : text, status);
}

// Successful replies that are not 2xx (an unfollowed 3xx) carry nothing a caller can use.
void require_success(const net::Response& response) {
  raise_for_status(response);
  if (response.status < 200 || response.status >= 300) {
    const std::string reason = response.reason.empty() ? "Request failed" : response.reason;
    throw LdvApiError("http_error", "Unexpected reply " + std::to_string(response.status) + ": " + reason,
                      static_cast<int>(response.status));
  }
}

// One path segment from outside input (a slug from an import link, a version id): encoded, and
// never one that would move the request to another path.
std::string segment(const std::string& value, const char* what) {
  if (value.empty() || value == "." || value == "..") throw ValueError(std::string("Invalid ") + what + ": \"" + value + "\"");
  return net::url_encode(value);
}

net::Request make_request(const LdvConfig& config, std::string method, const std::string& path, long timeout_s) {
  net::Request request;
  request.method = std::move(method);
  request.url = config.url(path);
  request.connect_timeout_s = timeout_s;
  request.stall_timeout_s = timeout_s;
  request.headers.emplace_back("Accept", "application/json");
  return request;
}

// Sends with the provider's current token; after a 401, one refresh and one more attempt with the
// new token. The last reply is returned as is. `always_authorize`: the header goes out even with
// an empty token (the site then answers 401 and the refresh gets its chance).
template <typename Send>
net::Response authorized_response(net::Request request, TokenProvider* tokens, bool always_authorize, Send&& send) {
  const auto attempt = [&](const std::string& token) {
    net::Request sent = request;
    sent.bearer_token = token;
    if (token.empty() && always_authorize) sent.headers.emplace_back("Authorization", "Bearer");
    return send(sent);
  };
  net::Response response = attempt(tokens ? tokens->access_token() : std::string());
  if (response.status == 401 && tokens && tokens->refresh()) {
    response = attempt(tokens->access_token());
  }
  return response;
}

net::Response send_buffered(const net::Request& request) { return net::perform(request); }

}  // namespace

LdvApiError::LdvApiError(std::string code, std::string message, std::optional<int> http_status)
    : RuntimeError(error_text(code, message, http_status)),
      code_(std::move(code)),
      message_(std::move(message)),
      http_status_(http_status) {}

SiteApi::SiteApi(LdvConfig config) : config_(std::move(config)) {}

nlohmann::json SiteApi::fetch_project_detail(const std::string& slug, long timeout_s,
                                             const std::atomic<bool>* stop) const {
  net::Request request =
      make_request(config_, "GET", "/api/projects/" + segment(slug, "project") + "/", timeout_s > 0 ? timeout_s : DETAIL_TIMEOUT_S);
  request.stop = stop;
  const net::Response response = net::perform(request);
  require_success(response);
  return object_or_empty(parse_json(response.body));
}

fs::path SiteApi::download_package(const std::string& slug, const std::string& version_id, const fs::path& destination,
                                   TokenProvider* tokens, const DownloadProgress& progress,
                                   const std::atomic<bool>* stop) const {
  net::Request request = make_request(
      config_, "GET",
      "/api/projects/" + segment(slug, "project") + "/versions/" + segment(version_id, "version") + "/download/",
      DOWNLOAD_TIMEOUT_S);
  request.headers.clear();  // the package itself, not JSON
  request.stop = stop;

  const fs::path part = fs::path(destination.string() + ".part");
  std::ofstream out;
  std::vector<char> chunk;
  std::uint64_t received = 0;
  std::int64_t total = -1;

  const auto write_chunk = [&] {
    if (chunk.empty()) return;
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) throw RuntimeError("Cannot write the download to " + part.string());
    received += chunk.size();
    chunk.clear();
    if (progress) progress(received, total);
  };
  const auto discard_part = [&] {
    if (out.is_open()) out.close();
    std::error_code ignored;
    fs::remove(part, ignored);
  };

  // A refused first attempt (401) leaves no file behind: the file is opened only for a 2xx reply.
  const auto send = [&](const net::Request& sent) {
    const auto on_headers = [&](const net::Response& response) {
      if (response.status < 200 || response.status >= 300) return;
      const std::optional<std::uint64_t> length = response.content_length();
      total = length && *length > 0 ? static_cast<std::int64_t>(*length) : -1;
      if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
      out.open(part, std::ios::binary | std::ios::trunc);
      if (!out) throw RuntimeError("Cannot create " + part.string());
      chunk.reserve(DOWNLOAD_CHUNK);
    };
    const auto on_data = [&](const char* data, std::size_t size) {
      while (size > 0) {
        const std::size_t take = std::min(size, DOWNLOAD_CHUNK - chunk.size());
        chunk.insert(chunk.end(), data, data + take);
        data += take;
        size -= take;
        if (chunk.size() == DOWNLOAD_CHUNK) write_chunk();
      }
      return true;
    };
    return net::perform_streamed(sent, on_headers, on_data);
  };

  try {
    const net::Response response = authorized_response(request, tokens, false, send);
    require_success(response);
    if (!out.is_open()) throw RuntimeError("The download of " + destination.filename().string() + " has no body");
    write_chunk();
    out.close();
    if (!out) throw RuntimeError("Cannot write the download to " + part.string());
    fs::rename(part, destination);
  } catch (...) {
    discard_part();
    throw;
  }
  return destination;
}

nlohmann::json SiteApi::record_project_import(const std::string& slug, const std::string& version_id,
                                              TokenProvider& tokens) const {
  net::Request request =
      make_request(config_, "POST", "/api/projects/" + segment(slug, "project") + "/imports/", IMPORT_TIMEOUT_S);
  request.form = {{"version_id", version_id}};
  const net::Response response = authorized_response(request, &tokens, true, send_buffered);
  require_success(response);
  return object_or_empty(parse_json(response.body));
}

nlohmann::json SiteApi::fetch_latest_update(const std::string& platform, const std::string& channel,
                                            const std::string& current_version, const std::atomic<bool>* stop) const {
  const std::string query = "?platform=" + net::url_encode(platform) + "&channel=" + net::url_encode(channel) +
                            "&current_version=" + net::url_encode(current_version);
  net::Request request = make_request(config_, "GET", "/api/app-updates/latest/" + query, UPDATE_TIMEOUT_S);
  request.stop = stop;
  const net::Response response = net::perform(request);
  require_success(response);
  return object_or_empty(parse_json(response.body));
}

nlohmann::json SiteApi::fetch_publish_schema() const {
  const net::Response response =
      net::perform(make_request(config_, "GET", "/api/projects/publish-schema/", SCHEMA_TIMEOUT_S));
  require_success(response);
  const nlohmann::json body = parse_json(response.body);
  if (body.is_object() && body.contains("schema") && body["schema"].is_object()) return body["schema"];
  return nlohmann::json::object();
}

nlohmann::json SiteApi::publish_project(const PublishRequest& publish, TokenProvider& tokens,
                                        const std::atomic<bool>* stop) const {
  net::Request request = make_request(config_, "POST", "/api/projects/publish/", UPLOAD_TIMEOUT_S);
  request.stop = stop;
  const auto text = [](const char* name, const std::string& value) {
    net::MultipartPart part;
    part.name = name;
    part.value = value;
    return part;
  };
  const auto file = [](const char* name, const fs::path& path, std::string content_type) {
    net::MultipartPart part;
    part.name = name;
    part.file = path;
    part.filename = path.filename().string();
    part.content_type = std::move(content_type);
    return part;
  };
  request.multipart = {
      text("title", publish.title),
      text("description_html", publish.description_html),
      text("version", publish.version),
      text("package_sha256", publish.package_sha256),
      text("game", publish.game),
      text("category", publish.category),
      file("package", publish.package_path, "application/zip"),
      file("preview_image", publish.preview_image_path, preview_content_type(publish.preview_image_path)),
  };
  const net::Response response = authorized_response(request, &tokens, true, send_buffered);
  require_success(response);
  const nlohmann::json body = parse_json(response.body);
  return body.is_discarded() ? nlohmann::json::object() : body;
}

nlohmann::json SiteApi::upload_version(const std::string& slug, const std::string& version,
                                       const fs::path& package_path, const std::string& package_sha256,
                                       TokenProvider& tokens, const std::atomic<bool>* stop) const {
  net::Request request =
      make_request(config_, "POST", "/api/projects/" + segment(slug, "project") + "/versions/", UPLOAD_TIMEOUT_S);
  request.stop = stop;
  net::MultipartPart version_part;
  version_part.name = "version";
  version_part.value = version;
  net::MultipartPart sha_part;
  sha_part.name = "package_sha256";
  sha_part.value = package_sha256;
  net::MultipartPart package_part;
  package_part.name = "package";
  package_part.file = package_path;
  package_part.filename = package_path.filename().string();
  package_part.content_type = "application/zip";
  request.multipart = {version_part, sha_part, package_part};
  const net::Response response = authorized_response(request, &tokens, true, send_buffered);
  require_success(response);
  const nlohmann::json body = parse_json(response.body);
  return body.is_discarded() ? nlohmann::json::object() : body;
}

std::string preview_content_type(const fs::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  if (extension == ".webp") return "image/webp";
  return "image/png";
}

}  // namespace ldv::services
