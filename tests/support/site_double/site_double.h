#pragma once
// A local stand-in for the product site, for tests and for running the app by hand
// (ldv-site-dev). State lives as JSON files in the data directory. Never installed with the app.
//
// Besides the site's own paths it answers test controls, in C++ below and over HTTP under
// /_test/ (for scripts driving the built app): see site_double.cpp's routing table.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ldv::site_double {

struct SiteOptions {
  std::filesystem::path data_dir;
  std::string host = "127.0.0.1";
  int port = 0;                       // 0: the system chooses
  std::filesystem::path tls_cert;     // both set: HTTPS
  std::filesystem::path tls_key;
  int preview_port = 0;               // second listener for preview images ("another host"); 0: chosen
  // Uploaded packages checked as the site does (archive limits, signed manifest); off, any
  // non-empty bytes are taken.
  bool verify_packages = false;
};

struct LoggedRequest {
  std::string method;
  std::string path;
  std::string query;                       // raw query string, tokens included (tests only)
  std::map<std::string, std::string> headers;  // names lower-cased
  int status = 0;                              // 0 until the answer has been written
  std::string listener = "site";               // "site", or "preview" for the image listener
};

class SiteDouble {
 public:
  explicit SiteDouble(SiteOptions options);
  ~SiteDouble();  // stops
  SiteDouble(const SiteDouble&) = delete;
  SiteDouble& operator=(const SiteDouble&) = delete;

  // Binds and serves on background threads; RuntimeError when it cannot bind.
  void start();
  void stop();
  int port() const;
  std::string base_url() const;          // "http(s)://127.0.0.1:{port}"
  std::string preview_base_url() const;  // the second listener

  std::filesystem::path data_dir() const;

  // ---- test controls ----
  // Applies to tokens issued afterwards; 0 makes new access tokens expire at once.
  void set_access_token_lifetime(std::chrono::seconds lifetime);
  // Moves the double's clock forward (token expiry) without waiting.
  void advance_clock(std::chrono::seconds by);
  // The next request to (method, path) gets this answer instead of its own; consumed once.
  void force_next(const std::string& method, const std::string& path, int status, const std::string& body,
                  const std::string& content_type = "application/json");
  // Streamed bodies (downloads, update files) under a path prefix: sent without Content-Length, cut
  // after N bytes (connection closed), or sent with a pause after N bytes.
  void set_no_content_length(const std::string& path_prefix, bool on);
  void set_cut_after(const std::string& path_prefix, std::optional<std::uint64_t> bytes);
  void set_stall_after(const std::string& path_prefix, std::optional<std::uint64_t> bytes,
                       std::chrono::milliseconds pause);
  // Requests under a path prefix are answered this much later (the request is logged at once).
  void set_delay(const std::string& path_prefix, std::optional<std::chrono::milliseconds> delay);
  void delete_project(const std::string& slug);
  std::vector<LoggedRequest> request_log() const;
  void clear_log();
  int count_requests(const std::string& method, const std::string& path) const;
  std::vector<std::string> usernames() const;  // every user that has signed in or owns a project

  // ---- seeding ----
  // Signs a user in without a browser: {access_token, refresh_token}.
  std::pair<std::string, std::string> issue_tokens(const std::string& username);
  // Adds a project with one version whose package is the file's bytes; returns {slug, version_id}.
  std::pair<std::string, std::string> add_project(const std::string& title, const std::string& owner,
                                                  const std::filesystem::path& package_file,
                                                  const std::string& version = "1.0.0");
  // Puts a file into the update repository (served under /app-updates/{metadata,targets}/...).
  void put_update_file(const std::string& relative_path, const std::filesystem::path& file);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ldv::site_double
