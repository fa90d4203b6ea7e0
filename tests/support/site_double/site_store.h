#pragma once
// The site double's persistent state: users, sign-in tokens and projects with their versions.
// Kept as JSON files in the data directory (users.json, tokens.json, projects.json), read at start
// and rewritten atomically after every change; package files live under packages/, preview images
// under previews/. Every public member is safe to call from several threads.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ldv::site_double {

// An API refusal: the status and the error body's code and message.
struct ApiFailure {
  int status = 400;
  std::string code;
  std::string message;
};

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};

struct VersionRecord {
  std::int64_t id = 0;
  std::string version;
  std::string sha256;
  std::uint64_t size = 0;
  std::string created_at;
  std::int64_t import_count = 0;
};

struct ProjectRecord {
  std::int64_t id = 0;
  std::string slug;
  std::string title;
  std::string owner;
  std::string description_html;
  std::string game;
  std::string category;
  std::string created_at;
  std::string preview_content_type;  // "" when the project has no preview of its own
  std::int64_t import_count = 0;
  std::vector<VersionRecord> versions;  // oldest first
  const VersionRecord* find_version(std::int64_t version_id) const;
  std::string latest_version() const;
};

// A package already received into the uploads directory, with its digest.
struct StagedPackage {
  std::filesystem::path file;
  std::string sha256;
  std::uint64_t size = 0;
};

struct NewProject {
  std::string title;
  std::string owner;
  std::string description_html;
  std::string game;
  std::string category;
  std::string version;
  StagedPackage package;
  std::string preview_bytes;         // empty: none
  std::string preview_content_type;
  bool refuse_duplicate_package = true;
};

class SiteStore {
 public:
  explicit SiteStore(std::filesystem::path data_dir);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path uploads_dir() const { return data_dir_ / "uploads"; }

  // ---- sign-in ----
  // Creates the user when new and issues a fresh token family.
  TokenPair sign_in(const std::string& username);
  // Rotates a live refresh token. A token that was already rotated or revoked is refused, and its
  // reuse also ends the whole family (a stolen token must not outlive the theft).
  std::variant<TokenPair, ApiFailure> refresh(const std::string& refresh_token);
  // Ends the refresh token's family (its refresh and access tokens). Unknown tokens are ignored.
  void revoke(const std::string& refresh_token);
  // The user of a bearer token, or a 401 failure (not_authenticated / token_expired).
  std::variant<std::string, ApiFailure> user_of_access_token(const std::string& access_token) const;
  void set_access_token_lifetime(std::chrono::seconds lifetime);
  // Moves the double's clock (token expiry) forward without waiting.
  void advance_clock(std::chrono::seconds by);
  std::vector<std::string> usernames() const;

  // ---- projects ----
  std::optional<ProjectRecord> project(const std::string& slug) const;
  std::vector<ProjectRecord> projects() const;  // newest first
  std::filesystem::path package_file(std::int64_t version_id) const;
  std::filesystem::path preview_file(const std::string& slug) const;
  // Takes ownership of the staged package (moved into packages/) on success.
  std::variant<std::pair<ProjectRecord, VersionRecord>, ApiFailure> create_project(const NewProject& input);
  // `owner`: the signed-in user; only the project's owner may add versions (403 otherwise).
  std::variant<std::pair<ProjectRecord, VersionRecord>, ApiFailure> add_version(const std::string& slug,
                                                                                const std::string& owner,
                                                                                const std::string& version,
                                                                                const StagedPackage& package);
  std::variant<std::int64_t, ApiFailure> record_import(const std::string& slug, const std::string& version_id);
  bool delete_project(const std::string& slug);

 private:
  struct AccessRecord {
    std::string username;
    std::string family;
    std::int64_t expires_at = 0;
  };
  struct RefreshRecord {
    std::string username;
    std::string family;
    bool alive = true;
  };

  std::int64_t now_locked() const;
  TokenPair issue_locked(const std::string& username, const std::string& family);
  void end_family_locked(const std::string& family);
  std::optional<ApiFailure> check_new_version_locked(const ProjectRecord* project, const std::string& version,
                                                     const StagedPackage& package, bool refuse_duplicate) const;
  VersionRecord store_version_locked(const std::string& version, const StagedPackage& package);
  void load();
  void save_users_locked() const;
  void save_tokens_locked() const;
  void save_projects_locked() const;

  std::filesystem::path data_dir_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> users_;  // name -> created_at
  // Tokens are kept by their SHA-256 only, as a real site would: the data directory holds no
  // usable token.
  std::map<std::string, AccessRecord> access_;
  std::map<std::string, RefreshRecord> refresh_;
  std::vector<ProjectRecord> projects_;
  std::int64_t next_project_id_ = 1;
  std::int64_t next_version_id_ = 1;
  std::int64_t access_lifetime_s_ = 3600;
  std::int64_t clock_offset_s_ = 0;
};

}  // namespace ldv::site_double
