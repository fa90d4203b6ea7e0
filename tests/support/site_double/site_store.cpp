#include "tests/support/site_double/site_store.h"

#include <algorithm>
#include <system_error>

#include "common/errors.h"
#include "common/fs.h"
#include "common/json.h"
#include "tests/support/site_double/site_util.h"

namespace ldv::site_double {

namespace fs = std::filesystem;

namespace {

std::string token_key(const std::string& token) { return util::sha256_hex(token); }

void copy_or_move_into(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::remove(from, ec);
  }
}

}  // namespace

const VersionRecord* ProjectRecord::find_version(std::int64_t version_id) const {
  for (const auto& v : versions) {
    if (v.id == version_id) return &v;
  }
  return nullptr;
}

std::string ProjectRecord::latest_version() const { return versions.empty() ? "" : versions.back().version; }

SiteStore::SiteStore(fs::path data_dir) : data_dir_(std::move(data_dir)) {
  fs::create_directories(data_dir_);
  fs::create_directories(data_dir_ / "packages");
  fs::create_directories(data_dir_ / "previews");
  fs::create_directories(uploads_dir());
  load();
}

// ---------------------------------------------------------------- persistence

void SiteStore::load() {
  std::lock_guard lock(mutex_);
  if (fs::exists(data_dir_ / "users.json")) {
    const Json doc = read_json_file(data_dir_ / "users.json");
    const Json users = doc.value("users", Json::object());
    for (const auto& [name, user] : users.items()) {
      users_[name] = user.value("created_at", "");
    }
  }
  if (fs::exists(data_dir_ / "tokens.json")) {
    const Json doc = read_json_file(data_dir_ / "tokens.json");
    const Json access = doc.value("access", Json::object());
    const Json refresh = doc.value("refresh", Json::object());
    for (const auto& [key, rec] : access.items()) {
      access_[key] = AccessRecord{rec.value("username", ""), rec.value("family", ""),
                                  rec.value("expires_at", std::int64_t{0})};
    }
    for (const auto& [key, rec] : refresh.items()) {
      refresh_[key] = RefreshRecord{rec.value("username", ""), rec.value("family", ""), rec.value("alive", false)};
    }
    access_lifetime_s_ = doc.value("access_token_lifetime_s", access_lifetime_s_);
  }
  if (fs::exists(data_dir_ / "projects.json")) {
    const Json doc = read_json_file(data_dir_ / "projects.json");
    next_project_id_ = doc.value("next_project_id", std::int64_t{1});
    next_version_id_ = doc.value("next_version_id", std::int64_t{1});
    for (const auto& p : doc.value("projects", Json::array())) {
      ProjectRecord rec;
      rec.id = p.value("id", std::int64_t{0});
      rec.slug = p.value("slug", "");
      rec.title = p.value("title", "");
      rec.owner = p.value("owner", "");
      rec.description_html = p.value("description_html", "");
      rec.game = p.value("game", "");
      rec.category = p.value("category", "");
      rec.created_at = p.value("created_at", "");
      rec.preview_content_type = p.value("preview_content_type", "");
      rec.import_count = p.value("import_count", std::int64_t{0});
      for (const auto& v : p.value("versions", Json::array())) {
        VersionRecord ver;
        ver.id = v.value("id", std::int64_t{0});
        ver.version = v.value("version", "");
        ver.sha256 = v.value("sha256", "");
        ver.size = v.value("size", std::uint64_t{0});
        ver.created_at = v.value("created_at", "");
        ver.import_count = v.value("import_count", std::int64_t{0});
        rec.versions.push_back(ver);
      }
      projects_.push_back(std::move(rec));
    }
  }
}

void SiteStore::save_users_locked() const {
  Json users = Json::object();
  for (const auto& [name, created] : users_) users[name] = Json{{"created_at", created}};
  write_json_atomic(data_dir_ / "users.json", Json{{"users", users}});
}

void SiteStore::save_tokens_locked() const {
  Json access = Json::object();
  for (const auto& [key, rec] : access_) {
    access[key] = Json{{"username", rec.username}, {"family", rec.family}, {"expires_at", rec.expires_at}};
  }
  Json refresh = Json::object();
  for (const auto& [key, rec] : refresh_) {
    refresh[key] = Json{{"username", rec.username}, {"family", rec.family}, {"alive", rec.alive}};
  }
  write_json_atomic(data_dir_ / "tokens.json",
                    Json{{"access_token_lifetime_s", access_lifetime_s_}, {"access", access}, {"refresh", refresh}});
}

void SiteStore::save_projects_locked() const {
  Json list = Json::array();
  for (const auto& p : projects_) {
    Json versions = Json::array();
    for (const auto& v : p.versions) {
      versions.push_back(Json{{"id", v.id},
                              {"version", v.version},
                              {"sha256", v.sha256},
                              {"size", v.size},
                              {"created_at", v.created_at},
                              {"import_count", v.import_count}});
    }
    list.push_back(Json{{"id", p.id},
                        {"slug", p.slug},
                        {"title", p.title},
                        {"owner", p.owner},
                        {"description_html", p.description_html},
                        {"game", p.game},
                        {"category", p.category},
                        {"created_at", p.created_at},
                        {"preview_content_type", p.preview_content_type},
                        {"import_count", p.import_count},
                        {"versions", versions}});
  }
  write_json_atomic(data_dir_ / "projects.json", Json{{"next_project_id", next_project_id_},
                                                       {"next_version_id", next_version_id_},
                                                       {"projects", list}});
}

// ---------------------------------------------------------------- sign-in

std::int64_t SiteStore::now_locked() const { return util::epoch_seconds() + clock_offset_s_; }

TokenPair SiteStore::issue_locked(const std::string& username, const std::string& family) {
  TokenPair pair{util::random_token(32), util::random_token(32)};
  access_[token_key(pair.access_token)] = AccessRecord{username, family, now_locked() + access_lifetime_s_};
  refresh_[token_key(pair.refresh_token)] = RefreshRecord{username, family, true};
  return pair;
}

void SiteStore::end_family_locked(const std::string& family) {
  for (auto it = access_.begin(); it != access_.end();) {
    it = it->second.family == family ? access_.erase(it) : std::next(it);
  }
  for (auto& [key, rec] : refresh_) {
    if (rec.family == family) rec.alive = false;
  }
}

TokenPair SiteStore::sign_in(const std::string& username) {
  std::lock_guard lock(mutex_);
  if (!users_.count(username)) {
    users_[username] = util::iso_time(now_locked());
    save_users_locked();
  }
  TokenPair pair = issue_locked(username, util::random_token(16));
  save_tokens_locked();
  return pair;
}

std::variant<TokenPair, ApiFailure> SiteStore::refresh(const std::string& refresh_token) {
  std::lock_guard lock(mutex_);
  auto it = refresh_.find(token_key(refresh_token));
  if (it == refresh_.end()) {
    return ApiFailure{401, "invalid_refresh_token", "The refresh token is not valid."};
  }
  if (!it->second.alive) {
    end_family_locked(it->second.family);
    save_tokens_locked();
    return ApiFailure{401, "invalid_refresh_token", "The refresh token has already been used or was revoked."};
  }
  it->second.alive = false;
  const RefreshRecord old = it->second;
  TokenPair pair = issue_locked(old.username, old.family);
  save_tokens_locked();
  return pair;
}

void SiteStore::revoke(const std::string& refresh_token) {
  std::lock_guard lock(mutex_);
  auto it = refresh_.find(token_key(refresh_token));
  if (it == refresh_.end()) return;
  end_family_locked(it->second.family);
  save_tokens_locked();
}

std::variant<std::string, ApiFailure> SiteStore::user_of_access_token(const std::string& access_token) const {
  std::lock_guard lock(mutex_);
  if (access_token.empty()) {
    return ApiFailure{401, "not_authenticated", "Authentication credentials were not provided."};
  }
  auto it = access_.find(token_key(access_token));
  if (it == access_.end()) {
    return ApiFailure{401, "not_authenticated", "The access token is not valid."};
  }
  if (it->second.expires_at <= now_locked()) {
    return ApiFailure{401, "token_expired", "The access token has expired."};
  }
  return it->second.username;
}

void SiteStore::set_access_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  access_lifetime_s_ = lifetime.count();
  save_tokens_locked();
}

void SiteStore::advance_clock(std::chrono::seconds by) {
  std::lock_guard lock(mutex_);
  clock_offset_s_ += by.count();
}

std::vector<std::string> SiteStore::usernames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, created] : users_) out.push_back(name);
  return out;
}

// ---------------------------------------------------------------- projects

std::optional<ProjectRecord> SiteStore::project(const std::string& slug) const {
  std::lock_guard lock(mutex_);
  for (const auto& p : projects_) {
    if (p.slug == slug) return p;
  }
  return std::nullopt;
}

std::vector<ProjectRecord> SiteStore::projects() const {
  std::lock_guard lock(mutex_);
  std::vector<ProjectRecord> out(projects_.rbegin(), projects_.rend());
  return out;
}

fs::path SiteStore::package_file(std::int64_t version_id) const {
  return data_dir_ / "packages" / (std::to_string(version_id) + ".ldvp");
}

fs::path SiteStore::preview_file(const std::string& slug) const { return data_dir_ / "previews" / (slug + ".img"); }

std::optional<ApiFailure> SiteStore::check_new_version_locked(const ProjectRecord* project, const std::string& version,
                                                              const StagedPackage& package,
                                                              bool refuse_duplicate) const {
  if (project != nullptr) {
    for (const auto& v : project->versions) {
      if (v.version == version) {
        return ApiFailure{409, "duplicate_package_or_version",
                          "Version '" + version + "' already exists for this project."};
      }
    }
  }
  if (refuse_duplicate) {
    for (const auto& p : projects_) {
      for (const auto& v : p.versions) {
        if (v.sha256 == package.sha256) {
          return ApiFailure{409, "duplicate_package_or_version", "This exact package has already been published."};
        }
      }
    }
  }
  return std::nullopt;
}

VersionRecord SiteStore::store_version_locked(const std::string& version, const StagedPackage& package) {
  VersionRecord rec;
  rec.id = next_version_id_++;
  rec.version = version;
  rec.sha256 = package.sha256;
  rec.size = package.size;
  rec.created_at = util::iso_time(now_locked());
  copy_or_move_into(package.file, package_file(rec.id));
  return rec;
}

std::variant<std::pair<ProjectRecord, VersionRecord>, ApiFailure> SiteStore::create_project(const NewProject& input) {
  std::lock_guard lock(mutex_);
  if (auto failure = check_new_version_locked(nullptr, input.version, input.package, input.refuse_duplicate_package)) {
    return *failure;
  }
  ProjectRecord rec;
  rec.id = next_project_id_++;
  const std::string base = util::make_slug(input.title);
  std::string slug = base;
  for (int n = 2;; ++n) {
    const bool taken = std::any_of(projects_.begin(), projects_.end(), [&](const auto& p) { return p.slug == slug; });
    if (!taken) break;
    slug = base + "-" + std::to_string(n);
  }
  rec.slug = slug;
  rec.title = input.title;
  rec.owner = input.owner;
  rec.description_html = input.description_html;
  rec.game = input.game;
  rec.category = input.category;
  rec.created_at = util::iso_time(now_locked());
  if (!input.preview_bytes.empty()) {
    write_file_atomic(preview_file(slug), input.preview_bytes);
    rec.preview_content_type = input.preview_content_type.empty() ? "image/png" : input.preview_content_type;
  }
  rec.versions.push_back(store_version_locked(input.version, input.package));
  if (!users_.count(input.owner)) {
    users_[input.owner] = util::iso_time(now_locked());
    save_users_locked();
  }
  projects_.push_back(rec);
  save_projects_locked();
  return std::make_pair(rec, rec.versions.back());
}

std::variant<std::pair<ProjectRecord, VersionRecord>, ApiFailure> SiteStore::add_version(
    const std::string& slug, const std::string& owner, const std::string& version, const StagedPackage& package) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(projects_.begin(), projects_.end(), [&](const auto& p) { return p.slug == slug; });
  if (it == projects_.end()) return ApiFailure{404, "not_found", "Project not found."};
  if (it->owner != owner) {
    return ApiFailure{403, "permission_denied", "Only the project's owner can upload new versions."};
  }
  if (auto failure = check_new_version_locked(&*it, version, package, true)) return *failure;
  it->versions.push_back(store_version_locked(version, package));
  save_projects_locked();
  return std::make_pair(*it, it->versions.back());
}

std::variant<std::int64_t, ApiFailure> SiteStore::record_import(const std::string& slug,
                                                                const std::string& version_id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(projects_.begin(), projects_.end(), [&](const auto& p) { return p.slug == slug; });
  if (it == projects_.end()) return ApiFailure{404, "not_found", "Project not found."};
  VersionRecord* version = nullptr;
  for (auto& v : it->versions) {
    if (std::to_string(v.id) == version_id) version = &v;
  }
  if (version == nullptr) return ApiFailure{400, "invalid_version", "Unknown version for this project."};
  ++version->import_count;
  ++it->import_count;
  save_projects_locked();
  return it->import_count;
}

bool SiteStore::delete_project(const std::string& slug) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(projects_.begin(), projects_.end(), [&](const auto& p) { return p.slug == slug; });
  if (it == projects_.end()) return false;
  std::error_code ec;
  for (const auto& v : it->versions) fs::remove(package_file(v.id), ec);
  fs::remove(preview_file(slug), ec);
  projects_.erase(it);
  save_projects_locked();
  return true;
}

}  // namespace ldv::site_double
