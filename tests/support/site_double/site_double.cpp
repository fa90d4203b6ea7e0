#include "tests/support/site_double/site_double.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "common/errors.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"
#include "tests/support/site_double/package_check.h"
#include "tests/support/site_double/site_pages.h"
#include "tests/support/site_double/site_store.h"
#include "tests/support/site_double/site_util.h"

// Routing table
//
//   site listener                                   auth
//   GET  /auth/login?next=…                         -      sign-in page (next: loopback callback only)
//   POST /auth/login            username, next      -      302 to next + tokens
//   POST /auth/refresh/         refresh_token       -      rotating refresh
//   POST /auth/desktop/revoke/  refresh_token       -      ends the token family
//   GET  /api/projects/publish-schema/              -      {"schema": DATA/publish_schema.json}
//   POST /api/projects/publish/ multipart           bearer 201 project + version
//   GET  /api/projects/{slug}/                      -      project detail
//   GET  /api/projects/{slug}/versions/{id}/download/  optional  package bytes (Range)
//   POST /api/projects/{slug}/imports/ version_id   bearer {"ok":true,"import_count":N}
//   POST /api/projects/{slug}/versions/ multipart   bearer (owner) 201 version
//   GET  /api/app-updates/latest/                   -      DATA/app_update.json
//   GET  /projects/ [?client=desktop]               -      catalog page
//   GET  /account/projects/                         bearer user's projects (or a hint)
//   GET  /patch-notes/                              -      release notes page
//   GET  /app-updates/{metadata,targets}/…          -      update repository files (Range)
//   /_test/…  (loopback peers only, JSON bodies, no Origin header)
//     POST token-lifetime {seconds}       POST advance-clock {seconds}
//     POST force-next {method, path, status, body, content_type}
//     POST stream {path_prefix, no_content_length?, cut_after?, stall_after?, stall_ms?}
//     POST delay {path_prefix, ms|null}      answer requests under the prefix this much later
//     POST delete-project {slug}          GET log    POST log/clear    GET count?method&path
//     POST issue-tokens {username}        POST add-project {title, owner, package_file, version?}
//     POST put-update-file {relative_path, file}     GET info
//
//   preview listener
//   GET  /previews/{slug}.png

namespace ldv::site_double {

namespace fs = std::filesystem;
using httplib::Request;
using httplib::Response;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMaxTextField = 4 * 1024 * 1024;
constexpr std::size_t kMaxPreview = 16 * 1024 * 1024;

// An 8×8 teal PNG for projects seeded without a preview of their own.
constexpr unsigned char kDefaultPreview[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x08, 0x00, 0x00, 0x00, 0x08, 0x08, 0x02, 0x00, 0x00, 0x00, 0x4b, 0x6d, 0x29, 0xdc, 0x00, 0x00, 0x00, 0x11, 0x49,
    0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x30, 0x7b, 0x74, 0x1e, 0x2b, 0x62, 0x18, 0x5a, 0x12, 0x00, 0x6c, 0x49, 0x79,
    0xc1, 0x52, 0x8b, 0x9d, 0x52, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

const char* kJson = "application/json";
const char* kHtml = "text/html; charset=utf-8";

Json default_publish_schema() {
  return parse_json(R"({
  "metadata_fields": [
    {"name": "game", "label": "Game", "type": "select", "required": false,
     "choices": [{"label": "Test Game", "value": "test-game"},
                 {"label": "Arena Shooter", "value": "arena-shooter"},
                 {"label": "Kart Racer", "value": "kart-racer"},
                 {"label": "Other", "value": "other"}]},
    {"name": "category", "label": "Category", "type": "select", "required": false,
     "choices": [{"label": "Speedrun", "value": "speedrun"},
                 {"label": "Casual play", "value": "casual"},
                 {"label": "Challenge", "value": "challenge"},
                 {"label": "Other", "value": "other"}]},
    {"name": "tags", "label": "Tags", "type": "text", "required": false, "max_length": 80,
     "placeholder": "comma, separated", "hint": "Shown on the catalog page."}
  ]
})");
}

void send_json(Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), kJson);
}

void send_failure(Response& res, const ApiFailure& failure) {
  if (failure.status == 401) res.set_header("WWW-Authenticate", "Bearer");
  send_json(res, failure.status, Json{{"error", Json{{"code", failure.code}, {"message", failure.message}}}});
}

void send_html(Response& res, int status, const std::string& html) {
  res.status = status;
  res.set_content(html, kHtml);
}

std::string bearer_token(const Request& req) {
  const std::string header = req.get_header_value("Authorization");
  if (header.size() < 7) return "";
  std::string scheme = header.substr(0, 7);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "bearer ") return "";
  std::string token = header.substr(7);
  while (!token.empty() && token.front() == ' ') token.erase(token.begin());
  while (!token.empty() && token.back() == ' ') token.pop_back();
  return token;
}

bool is_loopback_peer(const Request& req) {
  return req.remote_addr == "127.0.0.1" || req.remote_addr == "::1" || req.remote_addr == "::ffff:127.0.0.1" ||
         starts_with(req.remote_addr, "127.");
}

// The sign-in page sends the browser back only to the desktop app's loopback callback.
bool is_allowed_next(const std::string& next) {
  for (unsigned char c : next) {
    if (c <= 0x20 || c >= 0x7f || c == '\\' || c == '#') return false;
  }
  static const std::regex pattern(R"(^http://127\.0\.0\.1:([0-9]{1,5})(/callback|/)(\?.*)?$)");
  std::smatch match;
  if (!std::regex_match(next, match, pattern)) return false;
  const int port = std::stoi(match[1].str());
  return port >= 1 && port <= 65535;
}

std::string with_query_params(const std::string& url, const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out = url;
  char separator = '?';
  if (const auto q = out.find('?'); q != std::string::npos) {
    separator = (out.back() == '?' || out.back() == '&') ? '\0' : '&';
  }
  for (const auto& [key, value] : params) {
    if (separator != '\0') out.push_back(separator);
    out += util::url_encode(key) + "=" + util::url_encode(value);
    separator = '&';
  }
  return out;
}

// Dotted numeric versions ("1.10.0" > "1.9"); other text compares as text.
int compare_versions(const std::string& a, const std::string& b) {
  std::vector<long> pa, pb;
  const auto split = [](const std::string& text, std::vector<long>& out) {
    std::size_t start = 0;
    while (start <= text.size()) {
      const auto dot = text.find('.', start);
      const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return false;
      out.push_back(std::stol(part));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return true;
  };
  if (!split(a, pa) || !split(b, pb)) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const long x = i < pa.size() ? pa[i] : 0;
    const long y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::string content_type_for(const fs::path& path) {
  const std::string ext = to_lower(path.extension().string());
  if (ext == ".json") return kJson;
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  return "application/octet-stream";
}

std::optional<std::int64_t> parse_id(const std::string& text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(text);
}

Json project_json(const ProjectRecord& p, const std::string& base_url, const std::string& preview_base_url) {
  Json versions = Json::array();
  for (const auto& v : p.versions) {
    versions.push_back(Json{{"id", v.id},
                            {"version", v.version},
                            {"sha256", v.sha256},
                            {"size", v.size},
                            {"created_at", v.created_at},
                            {"import_count", v.import_count},
                            {"download_url", base_url + "/api/projects/" + p.slug + "/versions/" +
                                                 std::to_string(v.id) + "/download/"}});
  }
  return Json{{"id", p.id},
              {"slug", p.slug},
              {"title", p.title},
              {"owner", p.owner},
              {"description_html", p.description_html},
              {"game", p.game},
              {"category", p.category},
              {"created_at", p.created_at},
              {"latest_version", p.latest_version()},
              {"import_count", p.import_count},
              {"preview_url", preview_base_url + "/previews/" + p.slug + ".png"},
              {"versions", versions}};
}

// Request logging: the pre-routing hook opens an entry and the logger (run on the same worker
// thread once the answer is written) fills in its status.
thread_local const void* tl_log_owner = nullptr;
thread_local long tl_log_index = -1;

}  // namespace

// ---------------------------------------------------------------- state

struct SiteDouble::Impl {
  struct Forced {
    int status = 200;
    std::string body;
    std::string content_type;
  };
  struct Stall {
    std::uint64_t after = 0;
    std::chrono::milliseconds pause{0};
  };
  struct StreamRules {
    bool no_content_length = false;
    std::optional<std::uint64_t> cut_after;
    std::optional<Stall> stall;
  };

  // A multipart upload as received: text fields in memory, the package streamed to a file.
  struct Upload {
    std::map<std::string, std::string> fields;
    std::optional<StagedPackage> package;
    std::string preview;
    std::string preview_content_type;
    bool has_preview = false;
    bool too_large = false;
    bool malformed = false;
    ~Upload() {
      if (package) {
        std::error_code ec;
        fs::remove(package->file, ec);
      }
    }
  };

  explicit Impl(SiteOptions opts) : options(std::move(opts)) {
    if (options.data_dir.empty()) throw ValueError("The site double needs a data directory");
    store = std::make_unique<SiteStore>(options.data_dir);
    if (!fs::exists(options.data_dir / "publish_schema.json")) {
      write_json_atomic(options.data_dir / "publish_schema.json", default_publish_schema());
    }
    fs::create_directories(options.data_dir / "app-updates" / "metadata");
    fs::create_directories(options.data_dir / "app-updates" / "targets");
    tls = !options.tls_cert.empty() && !options.tls_key.empty();
  }

  SiteOptions options;
  bool tls = false;
  std::unique_ptr<SiteStore> store;
  std::unique_ptr<httplib::Server> server;
  std::unique_ptr<httplib::Server> preview_server;
  std::thread server_thread;
  std::thread preview_thread;
  int port = 0;
  int preview_port = 0;

  mutable std::mutex mutex;  // controls and the log
  std::map<std::string, std::deque<Forced>> forced;
  std::map<std::string, std::int64_t> delay_rules;  // path prefix -> milliseconds before answering
  std::map<std::string, bool> no_length_rules;
  std::map<std::string, std::uint64_t> cut_rules;
  std::map<std::string, Stall> stall_rules;
  std::vector<LoggedRequest> log;

  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stopping = false;

  // ---- addresses

  std::string public_host() const {
    const std::string& h = options.host;
    if (h.empty() || h == "0.0.0.0" || h == "::") return "127.0.0.1";
    if (h.find(':') != std::string::npos) return "[" + h + "]";
    return h;
  }
  std::string url_for(int p) const { return std::string(tls ? "https" : "http") + "://" + public_host() + ":" + std::to_string(p); }
  std::string base_url() const { return url_for(port); }
  std::string preview_base_url() const { return url_for(preview_port); }

  // ---- controls

  std::optional<Forced> take_forced(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = forced.find(method + " " + path);
    if (it == forced.end() || it->second.empty()) return std::nullopt;
    Forced f = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) forced.erase(it);
    return f;
  }

  bool apply_forced(const Request& req, Response& res) {
    auto f = take_forced(req.method, req.path);
    if (!f) return false;
    res.status = f->status;
    res.set_content(f->body, f->content_type.empty() ? std::string(kJson) : f->content_type);
    return true;
  }

  template <typename T>
  static std::optional<T> longest_prefix(const std::map<std::string, T>& rules, const std::string& path) {
    std::optional<T> out;
    std::size_t best = 0;
    for (const auto& [prefix, value] : rules) {
      if (starts_with(path, prefix) && (!out || prefix.size() >= best)) {
        out = value;
        best = prefix.size();
      }
    }
    return out;
  }

  StreamRules stream_rules(const std::string& path) const {
    std::lock_guard lock(mutex);
    StreamRules rules;
    rules.no_content_length = longest_prefix(no_length_rules, path).value_or(false);
    rules.cut_after = longest_prefix(cut_rules, path);
    rules.stall = longest_prefix(stall_rules, path);
    return rules;
  }

  // Waits, but wakes when the double stops. False when stopping.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(stop_mutex);
    return !stop_cv.wait_for(lock, duration, [&] { return stopping; });
  }

  // ---- log

  void open_log_entry(const Request& req, const std::string& listener) {
    tl_log_owner = nullptr;
    tl_log_index = -1;
    if (starts_with(req.path, "/_test/")) return;
    LoggedRequest entry;
    entry.method = req.method;
    entry.path = req.path;
    const auto q = req.target.find('?');
    entry.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      entry.headers[to_lower(name)] = value;
    }
    entry.listener = listener;
    std::lock_guard lock(mutex);
    log.push_back(std::move(entry));
    tl_log_owner = this;
    tl_log_index = static_cast<long>(log.size()) - 1;
  }

  void close_log_entry(const Response& res) {
    if (tl_log_owner != this || tl_log_index < 0) return;
    std::lock_guard lock(mutex);
    if (tl_log_index < static_cast<long>(log.size())) log[tl_log_index].status = res.status;
    tl_log_owner = nullptr;
    tl_log_index = -1;
  }

  // ---- auth

  std::variant<std::string, ApiFailure> authenticate(const Request& req) const {
    return store->user_of_access_token(bearer_token(req));
  }

  std::optional<std::string> optional_user(const Request& req) const {
    if (bearer_token(req).empty()) return std::nullopt;
    auto user = authenticate(req);
    if (auto* name = std::get_if<std::string>(&user)) return *name;
    return std::nullopt;
  }

  // ---- streamed files

  void serve_file(const Request& req, Response& res, const fs::path& file, const std::string& content_type,
                  const std::string& download_name = "") {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(file, ec);
    if (ec || !fs::is_regular_file(file)) {
      send_failure(res, ApiFailure{404, "not_found", "File not found."});
      return;
    }
    const util::RangeRequest range = util::parse_range(req.get_header_value("Range"), size);
    res.set_header("Accept-Ranges", "bytes");
    if (range.outcome == util::RangeOutcome::Unsatisfiable) {
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      send_failure(res, ApiFailure{416, "range_not_satisfiable", "The requested range is not satisfiable."});
      return;
    }
    std::uint64_t first = 0;
    std::uint64_t length = size;
    res.status = 200;
    if (range.outcome == util::RangeOutcome::Satisfiable) {
      first = range.range.first;
      length = range.range.length;
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) +
                                          "/" + std::to_string(size));
    }
    if (!download_name.empty()) {
      res.set_header("Content-Disposition", "attachment; filename=\"" + download_name + "\"");
    }
    const StreamRules rules = stream_rules(req.path);
    if (length == 0 && !rules.no_content_length) {
      res.set_content("", content_type);
      return;
    }

    struct State {
      std::ifstream in;
      std::uint64_t first = 0;
      std::uint64_t length = 0;
      StreamRules rules;
      bool stalled = false;
      std::string buffer;
    };
    auto state = std::make_shared<State>();
    state->in.open(file, std::ios::binary);
    if (!state->in) {
      send_failure(res, ApiFailure{500, "server_error", "The file could not be read."});
      return;
    }
    state->first = first;
    state->length = length;
    state->rules = rules;
    state->buffer.resize(kChunk);

    // One step of the body: `offset` bytes of this answer are out. False ends the connection
    // without completing the body (a cut, a stop, or a client that went away).
    auto step = [this, state](std::uint64_t offset, httplib::DataSink& sink) -> bool {
      const auto& r = state->rules;
      if (r.cut_after && offset >= *r.cut_after) return false;
      if (r.stall && !state->stalled && offset >= r.stall->after) {
        state->stalled = true;
        if (!pause(r.stall->pause)) return false;
      }
      std::uint64_t want = std::min<std::uint64_t>(kChunk, state->length - offset);
      if (r.cut_after) want = std::min(want, *r.cut_after - offset);
      if (r.stall && !state->stalled) want = std::min(want, r.stall->after - offset);
      state->in.seekg(static_cast<std::streamoff>(state->first + offset));
      state->in.read(state->buffer.data(), static_cast<std::streamsize>(want));
      const auto got = state->in.gcount();
      if (got <= 0) return false;
      return sink.write(state->buffer.data(), static_cast<std::size_t>(got));
    };

    if (rules.no_content_length) {
      // Chunked: the client learns the size only at the end, and a cut is visible as a missing
      // last chunk.
      res.set_chunked_content_provider(content_type, [state, step](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= state->length) {
          sink.done();
          return true;
        }
        return step(offset, sink);
      });
    } else {
      res.set_content_provider(static_cast<std::size_t>(length), content_type,
                               [step](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return step(offset, sink);
                               });
    }
  }

  // ---- multipart uploads

  void receive_upload(const Request& req, const httplib::ContentReader& reader, bool keep, Upload& upload) {
    if (!req.is_multipart_form_data()) {
      reader([](const char*, std::size_t) { return true; });
      upload.malformed = true;
      return;
    }
    enum class Target { Discard, Field, Package, Preview };
    Target target = Target::Discard;
    std::string field_name;
    std::ofstream package_out;
    std::unique_ptr<util::Sha256> sha;
    std::uint64_t package_size = 0;
    fs::path package_path;

    auto finish_part = [&] {
      if (target == Target::Package && package_out.is_open()) {
        package_out.close();
        upload.package = StagedPackage{package_path, sha->hex(), package_size};
      }
      target = Target::Discard;
    };

    const bool ok = reader(
        [&](const httplib::MultipartFormData& part) {
          finish_part();
          if (!keep) return true;
          field_name = part.name;
          if (part.name == "package" && !upload.package && !package_out.is_open()) {
            package_path = store->uploads_dir() / (".upload-" + util::random_token(12));
            package_out.open(package_path, std::ios::binary | std::ios::trunc);
            if (!package_out) throw RuntimeError("Cannot write to the uploads directory");
            sha = std::make_unique<util::Sha256>();
            package_size = 0;
            target = Target::Package;
          } else if (part.name == "preview_image" && !upload.has_preview) {
            upload.has_preview = true;
            upload.preview_content_type = part.content_type;
            target = Target::Preview;
          } else if (part.filename.empty() && !upload.fields.count(part.name)) {
            upload.fields[part.name] = "";
            target = Target::Field;
          }
          return true;
        },
        [&](const char* data, std::size_t size) {
          switch (target) {
            case Target::Discard:
              break;
            case Target::Field: {
              std::string& value = upload.fields[field_name];
              if (value.size() + size > kMaxTextField) {
                upload.too_large = true;
              } else {
                value.append(data, size);
              }
              break;
            }
            case Target::Package:
              package_out.write(data, static_cast<std::streamsize>(size));
              sha->update(data, size);
              package_size += size;
              break;
            case Target::Preview:
              if (upload.preview.size() + size > kMaxPreview) {
                upload.too_large = true;
              } else {
                upload.preview.append(data, size);
              }
              break;
          }
          return true;
        });
    finish_part();
    if (package_out.is_open()) {  // the body ended inside the package part
      package_out.close();
      std::error_code ec;
      fs::remove(package_path, ec);
    }
    if (!ok) upload.malformed = true;
    if (!package_path.empty() && !upload.package) {
      std::error_code ec;
      fs::remove(package_path, ec);
    }
  }

  // Common checks of a received package: present, digest as announced, acceptable content.
  std::optional<ApiFailure> check_package(const Upload& upload) const {
    if (!upload.package) return ApiFailure{400, "missing_file", "The package file is required."};
    const std::string announced = to_lower(trim(upload.fields.count("package_sha256") ? upload.fields.at("package_sha256") : ""));
    if (announced.empty()) return ApiFailure{400, "missing_field", "package_sha256 is required."};
    if (announced != upload.package->sha256) {
      return ApiFailure{400, "sha256_mismatch", "package_sha256 does not match the uploaded package."};
    }
    return check_uploaded_package(upload.package->file, options.verify_packages);
  }

  std::optional<ApiFailure> upload_problem(const Upload& upload) const {
    if (upload.malformed) return ApiFailure{400, "invalid_request", "Expected a multipart/form-data body."};
    if (upload.too_large) return ApiFailure{413, "payload_too_large", "A field of the upload is too large."};
    return std::nullopt;
  }

  std::optional<ApiFailure> check_choice(const std::string& field, const std::string& value) const {
    if (value.empty()) return std::nullopt;
    Json schema;
    try {
      schema = read_json_file(options.data_dir / "publish_schema.json");
    } catch (const std::exception&) {
      return std::nullopt;
    }
    for (const auto& f : schema.value("metadata_fields", Json::array())) {
      if (!f.is_object() || f.value("name", "") != field || f.value("type", "text") != "select") continue;
      for (const auto& c : f.value("choices", Json::array())) {
        if (c.is_object() && c.value("value", "") == value) return std::nullopt;
      }
      return ApiFailure{400, "invalid_field", "'" + value + "' is not a valid choice for " + field + "."};
    }
    return std::nullopt;
  }

  void handle_publish(const Request& req, Response& res, const httplib::ContentReader* reader) {
    auto user = authenticate(req);
    Upload upload;
    if (reader != nullptr) receive_upload(req, *reader, std::holds_alternative<std::string>(user), upload);
    if (apply_forced(req, res)) return;
    if (auto* failure = std::get_if<ApiFailure>(&user)) return send_failure(res, *failure);
    if (reader == nullptr) upload.malformed = true;
    if (auto failure = upload_problem(upload)) return send_failure(res, *failure);
    const auto field = [&](const char* name) { return upload.fields.count(name) ? upload.fields.at(name) : ""; };
    NewProject input;
    input.title = trim(field("title"));
    input.version = trim(field("version"));
    input.description_html = field("description_html");
    input.game = trim(field("game"));
    input.category = trim(field("category"));
    input.owner = std::get<std::string>(user);
    if (input.title.empty()) return send_failure(res, {400, "missing_field", "title is required."});
    if (input.version.empty()) return send_failure(res, {400, "missing_field", "version is required."});
    if (!util::is_clean_utf8(input.title) || !util::is_clean_utf8(input.version)) {
      return send_failure(res, {400, "invalid_field", "title and version must be plain text."});
    }
    if (auto failure = check_choice("game", input.game)) return send_failure(res, *failure);
    if (auto failure = check_choice("category", input.category)) return send_failure(res, *failure);
    if (auto failure = check_package(upload)) return send_failure(res, *failure);
    if (!upload.has_preview || upload.preview.empty()) {
      return send_failure(res, {400, "missing_file", "The preview image is required."});
    }
    input.package = *upload.package;
    input.preview_bytes = upload.preview;
    input.preview_content_type = upload.preview_content_type;
    auto created = store->create_project(input);
    if (auto* failure = std::get_if<ApiFailure>(&created)) return send_failure(res, *failure);
    upload.package.reset();  // moved into the store
    const auto& [project, version] = std::get<std::pair<ProjectRecord, VersionRecord>>(created);
    send_json(res, 201,
              Json{{"project", Json{{"slug", project.slug}, {"id", project.id}, {"latest_version", project.latest_version()},
                                    {"title", project.title}}},
                   {"version", Json{{"version", version.version}, {"id", version.id}, {"sha256", version.sha256}}}});
  }

  void handle_upload_version(const Request& req, Response& res, const httplib::ContentReader* reader) {
    auto user = authenticate(req);
    Upload upload;
    if (reader != nullptr) receive_upload(req, *reader, std::holds_alternative<std::string>(user), upload);
    if (apply_forced(req, res)) return;
    if (auto* failure = std::get_if<ApiFailure>(&user)) return send_failure(res, *failure);
    const std::string slug = req.matches[1];
    const auto project = store->project(slug);
    if (!project) return send_failure(res, {404, "not_found", "Project not found."});
    if (project->owner != std::get<std::string>(user)) {
      return send_failure(res, {403, "permission_denied", "Only the project's owner can upload new versions."});
    }
    if (reader == nullptr) upload.malformed = true;
    if (auto failure = upload_problem(upload)) return send_failure(res, *failure);
    const std::string version = trim(upload.fields.count("version") ? upload.fields.at("version") : "");
    if (version.empty()) return send_failure(res, {400, "missing_field", "version is required."});
    if (!util::is_clean_utf8(version)) return send_failure(res, {400, "invalid_field", "version must be plain text."});
    if (auto failure = check_package(upload)) return send_failure(res, *failure);
    auto added = store->add_version(slug, std::get<std::string>(user), version, *upload.package);
    if (auto* failure = std::get_if<ApiFailure>(&added)) return send_failure(res, *failure);
    upload.package.reset();
    const auto& [proj, ver] = std::get<std::pair<ProjectRecord, VersionRecord>>(added);
    send_json(res, 201,
              Json{{"version", Json{{"version", ver.version}, {"id", ver.id}, {"sha256", ver.sha256}}},
                   {"project", Json{{"slug", proj.slug}, {"id", proj.id}, {"latest_version", proj.latest_version()}}}});
  }

  // ---- seeding

  // Copies a package into the uploads directory, ready for the store to take.
  StagedPackage stage_copy(const fs::path& file) const {
    if (!fs::is_regular_file(file)) throw FileNotFoundError("Package not found: " + path_text(file));
    const fs::path staged = store->uploads_dir() / (".seed-" + util::random_token(12));
    fs::copy_file(file, staged, fs::copy_options::overwrite_existing);
    return StagedPackage{staged, util::sha256_file_hex(staged), static_cast<std::uint64_t>(fs::file_size(staged))};
  }

  void put_update(const std::string& relative_path, const fs::path& file) const {
    if (!starts_with(relative_path, "metadata/") && !starts_with(relative_path, "targets/")) {
      throw ValueError("Update files go under metadata/ or targets/: " + relative_path);
    }
    const auto target = util::safe_child(options.data_dir / "app-updates", relative_path);
    if (!target) throw ValueError("Unsafe update file path: " + relative_path);
    if (!fs::is_regular_file(file)) throw FileNotFoundError("File not found: " + path_text(file));
    fs::create_directories(target->parent_path());
    const fs::path temp = atomic_temp_path(*target);
    fs::copy_file(file, temp, fs::copy_options::overwrite_existing);
    fs::rename(temp, *target);
  }

  // ---- routes

  using Handler = std::function<void(const Request&, Response&)>;

  void get(const std::string& pattern, Handler handler) {
    server->Get(pattern, [this, handler](const Request& req, Response& res) {
      if (apply_forced(req, res)) return;
      handler(req, res);
    });
  }
  void post(const std::string& pattern, Handler handler) {
    server->Post(pattern, [this, handler](const Request& req, Response& res) {
      if (apply_forced(req, res)) return;
      handler(req, res);
    });
  }

  void install_site_routes();
  void install_test_routes();
  void install_preview_routes();
  void install_common(httplib::Server& s, const std::string& listener);
};

void SiteDouble::Impl::install_common(httplib::Server& s, const std::string& listener) {
  s.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Short keep-alive: idle connections hold a worker and delay stop() by up to this long.
  s.set_keep_alive_timeout(1);
  s.set_pre_routing_handler([this, listener](const Request& req, Response& res) {
    // Byte ranges are answered by the handlers themselves; the library would otherwise cut error
    // bodies by the client's Range header too.
    const_cast<Request&>(req).ranges.clear();
    open_log_entry(req, listener);
    std::optional<std::int64_t> delay;
    {
      std::lock_guard lock(mutex);
      delay = longest_prefix(delay_rules, req.path);
    }
    if (delay && *delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(*delay));
    const bool has_body = req.get_header_value_count("Transfer-Encoding") > 0 ||
                          req.get_header_value<std::uint64_t>("Content-Length") > 0;
    if (!has_body && apply_forced(req, res)) return httplib::Server::HandlerResponse::Handled;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.set_logger([this](const Request&, const Response& res) { close_log_entry(res); });
  s.set_exception_handler([](const Request&, Response& res, std::exception_ptr ep) {
    std::string what = "Internal error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    send_failure(res, ApiFailure{500, "server_error", what});
  });
  s.set_error_handler(httplib::Server::HandlerWithResponse([this](const Request& req, Response& res) {
    if (!res.body.empty() || res.has_header("Content-Type")) return httplib::Server::HandlerResponse::Unhandled;
    // A path without a route: a forced answer still applies (requests with a body reach here).
    if (res.status == 404 && apply_forced(req, res)) return httplib::Server::HandlerResponse::Handled;
    if (res.status == 404) {
      send_failure(res, ApiFailure{404, "not_found", "Not found."});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }));
}

void SiteDouble::Impl::install_site_routes() {
  // ---- sign-in
  get("/auth/login", [this](const Request& req, Response& res) {
    const std::string next = req.get_param_value("next");
    if (!is_allowed_next(next)) {
      return send_html(res, 400,
                       pages::message_page("Sign-in refused",
                                           "The sign-in request does not come from the desktop application."));
    }
    send_html(res, 200, pages::login_page(next));
  });
  post("/auth/login", [this](const Request& req, Response& res) {
    const std::string next = req.get_param_value("next");
    if (!is_allowed_next(next)) {
      return send_html(res, 400,
                       pages::message_page("Sign-in refused",
                                           "The sign-in request does not come from the desktop application."));
    }
    const std::string username = trim(req.get_param_value("username"));
    if (username.empty() || username.size() > 300 || !util::is_clean_utf8(username)) {
      return send_html(res, 400, pages::login_page(next, "Enter a user name."));
    }
    const TokenPair tokens = store->sign_in(username);
    res.set_redirect(with_query_params(next, {{"access_token", tokens.access_token},
                                              {"refresh_token", tokens.refresh_token},
                                              {"username", username}}),
                     302);
  });
  post("/auth/refresh/", [this](const Request& req, Response& res) {
    const std::string token = req.get_param_value("refresh_token");
    if (token.empty()) return send_failure(res, {400, "invalid_request", "refresh_token is required."});
    auto result = store->refresh(token);
    if (auto* failure = std::get_if<ApiFailure>(&result)) return send_failure(res, *failure);
    const auto& pair = std::get<TokenPair>(result);
    send_json(res, 200, Json{{"access_token", pair.access_token}, {"refresh_token", pair.refresh_token}});
  });
  post("/auth/desktop/revoke/", [this](const Request& req, Response& res) {
    const std::string token = req.get_param_value("refresh_token");
    if (token.empty()) return send_failure(res, {400, "invalid_request", "refresh_token is required."});
    store->revoke(token);
    send_json(res, 200, Json{{"ok", true}});
  });

  // ---- API (the fixed paths come before the {slug} patterns)
  get("/api/projects/publish-schema/", [this](const Request&, Response& res) {
    Json schema = read_json_file(options.data_dir / "publish_schema.json");
    send_json(res, 200, Json{{"schema", schema}});
  });
  get("/api/app-updates/latest/", [this](const Request& req, Response& res) {
    const fs::path file = options.data_dir / "app_update.json";
    if (!fs::exists(file)) return send_json(res, 200, Json{{"ok", true}, {"update_available", false}});
    Json info = read_json_file(file);
    if (!info.is_object()) throw ValueError("app_update.json must hold an object");
    if (!info.contains("ok")) info["ok"] = true;
    if (!info.contains("update_available")) {
      const std::string latest = info.value("latest_version", "");
      const std::string current = req.get_param_value("current_version");
      info["update_available"] = !latest.empty() && (current.empty() || compare_versions(latest, current) > 0);
    }
    send_json(res, 200, info);
  });
  server->Post("/api/projects/publish/",
               [this](const Request& req, Response& res, const httplib::ContentReader& reader) {
                 handle_publish(req, res, &reader);
               });
  server->Post("/api/projects/publish/", [this](const Request& req, Response& res) { handle_publish(req, res, nullptr); });
  server->Post("/api/projects/([^/]+)/versions/",
               [this](const Request& req, Response& res, const httplib::ContentReader& reader) {
                 handle_upload_version(req, res, &reader);
               });
  server->Post("/api/projects/([^/]+)/versions/",
               [this](const Request& req, Response& res) { handle_upload_version(req, res, nullptr); });
  get("/api/projects/([^/]+)/", [this](const Request& req, Response& res) {
    const auto project = store->project(req.matches[1]);
    if (!project) return send_failure(res, {404, "not_found", "Project not found."});
    send_json(res, 200, project_json(*project, base_url(), preview_base_url()));
  });
  get("/api/projects/([^/]+)/versions/([^/]+)/download/", [this](const Request& req, Response& res) {
    if (!bearer_token(req).empty() || req.has_header("Authorization")) {
      auto user = authenticate(req);
      if (auto* failure = std::get_if<ApiFailure>(&user)) return send_failure(res, *failure);
    }
    const auto project = store->project(req.matches[1]);
    const auto version_id = parse_id(req.matches[2]);
    const VersionRecord* version = project && version_id ? project->find_version(*version_id) : nullptr;
    if (version == nullptr) return send_failure(res, {404, "not_found", "Project or version not found."});
    serve_file(req, res, store->package_file(version->id), "application/zip", project->slug + ".ldvp");
  });
  post("/api/projects/([^/]+)/imports/", [this](const Request& req, Response& res) {
    auto user = authenticate(req);
    if (auto* failure = std::get_if<ApiFailure>(&user)) return send_failure(res, *failure);
    const std::string version_id = req.get_param_value("version_id");
    if (version_id.empty()) return send_failure(res, {400, "missing_field", "version_id is required."});
    auto result = store->record_import(req.matches[1], version_id);
    if (auto* failure = std::get_if<ApiFailure>(&result)) return send_failure(res, *failure);
    send_json(res, 200, Json{{"ok", true}, {"import_count", std::get<std::int64_t>(result)}});
  });

  // ---- pages
  get("/", [](const Request&, Response& res) { res.set_redirect("/projects/", 302); });
  get("/projects/", [this](const Request& req, Response& res) {
    pages::CatalogOptions opts;
    opts.desktop = req.get_param_value("client") == "desktop" || req.get_header_value("X-LDV-Desktop") == "1";
    opts.preview_base_url = preview_base_url();
    opts.user = optional_user(req);
    send_html(res, 200, pages::catalog_page(store->projects(), opts));
  });
  get("/account/projects/", [this](const Request& req, Response& res) {
    send_html(res, 200, pages::account_projects_page(optional_user(req), store->projects()));
  });
  get("/patch-notes/", [this](const Request&, Response& res) {
    Json info = Json::object();
    const fs::path file = options.data_dir / "app_update.json";
    if (fs::exists(file)) info = read_json_file(file);
    send_html(res, 200, pages::patch_notes_page(info.is_object() ? info : Json::object()));
  });

  // ---- update repository
  get("/app-updates/(metadata|targets)/(.+)", [this](const Request& req, Response& res) {
    const auto file = util::safe_child(options.data_dir / "app-updates" / req.matches[1].str(), req.matches[2].str());
    if (!file || !fs::is_regular_file(*file)) return send_failure(res, {404, "not_found", "File not found."});
    serve_file(req, res, *file, content_type_for(*file));
  });
}

void SiteDouble::Impl::install_test_routes() {
  // Test controls: only for peers on this machine and never for pages in a browser (an Origin
  // header, or a body that is not JSON, is refused: a web page cannot send JSON here without a
  // preflight that the double does not answer).
  auto control = [this](const std::string& method, const std::string& pattern,
                        std::function<Json(const Request&, const Json&)> action) {
    auto handler = [action](const Request& req, Response& res) {
      if (!is_loopback_peer(req) || req.has_header("Origin")) {
        return send_failure(res, {403, "forbidden", "Test controls answer local scripts only."});
      }
      Json body = Json::object();
      if (!req.body.empty()) {
        if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
          return send_failure(res, {415, "unsupported_media_type", "Send JSON."});
        }
        try {
          body = parse_json(req.body);
        } catch (const std::exception& e) {
          return send_failure(res, {400, "invalid_json", e.what()});
        }
      }
      try {
        send_json(res, 200, action(req, body));
      } catch (const Error& e) {
        send_failure(res, {400, "invalid_request", e.what()});
      } catch (const nlohmann::json::exception& e) {
        send_failure(res, {400, "invalid_request", e.what()});
      }
    };
    if (method == "GET") {
      server->Get(pattern, handler);
    } else {
      server->Post(pattern, handler);
    }
  };
  const auto opt_u64 = [](const Json& body, const char* key) -> std::optional<std::uint64_t> {
    if (!body.contains(key) || body[key].is_null()) return std::nullopt;
    return body[key].get<std::uint64_t>();
  };

  control("POST", "/_test/token-lifetime", [this](const Request&, const Json& body) {
    store->set_access_token_lifetime(std::chrono::seconds(body.at("seconds").get<std::int64_t>()));
    return Json{{"ok", true}};
  });
  control("POST", "/_test/advance-clock", [this](const Request&, const Json& body) {
    store->advance_clock(std::chrono::seconds(body.at("seconds").get<std::int64_t>()));
    return Json{{"ok", true}};
  });
  control("POST", "/_test/force-next", [this](const Request&, const Json& body) {
    const Json& b = body.contains("body") ? body.at("body") : Json("");
    Forced f{body.at("status").get<int>(), b.is_string() ? b.get<std::string>() : b.dump(),
             body.value("content_type", std::string(kJson))};
    std::lock_guard lock(mutex);
    forced[body.at("method").get<std::string>() + " " + body.at("path").get<std::string>()].push_back(f);
    return Json{{"ok", true}};
  });
  control("POST", "/_test/stream", [this, opt_u64](const Request&, const Json& body) {
    const std::string prefix = body.at("path_prefix").get<std::string>();
    std::lock_guard lock(mutex);
    if (body.contains("no_content_length")) no_length_rules[prefix] = body.at("no_content_length").get<bool>();
    if (body.contains("cut_after")) {
      if (auto n = opt_u64(body, "cut_after")) {
        cut_rules[prefix] = *n;
      } else {
        cut_rules.erase(prefix);
      }
    }
    if (body.contains("stall_after")) {
      if (auto n = opt_u64(body, "stall_after")) {
        stall_rules[prefix] = Stall{*n, std::chrono::milliseconds(body.value("stall_ms", std::int64_t{1000}))};
      } else {
        stall_rules.erase(prefix);
      }
    }
    return Json{{"ok", true}};
  });
  control("POST", "/_test/delay", [this](const Request&, const Json& body) {
    const std::string prefix = body.at("path_prefix").get<std::string>();
    std::lock_guard lock(mutex);
    if (body.contains("ms") && body.at("ms").is_number_integer()) {
      delay_rules[prefix] = body.at("ms").get<std::int64_t>();
    } else {
      delay_rules.erase(prefix);
    }
    return Json{{"ok", true}};
  });
  control("POST", "/_test/delete-project", [this](const Request&, const Json& body) {
    return Json{{"ok", true}, {"deleted", store->delete_project(body.at("slug").get<std::string>())}};
  });
  control("GET", "/_test/log", [this](const Request&, const Json&) {
    Json list = Json::array();
    std::lock_guard lock(mutex);
    for (const auto& e : log) {
      Json headers = Json::object();
      for (const auto& [k, v] : e.headers) headers[k] = v;
      list.push_back(Json{{"method", e.method},
                          {"path", e.path},
                          {"query", e.query},
                          {"headers", headers},
                          {"status", e.status},
                          {"listener", e.listener}});
    }
    return Json{{"requests", list}};
  });
  control("POST", "/_test/log/clear", [this](const Request&, const Json&) {
    std::lock_guard lock(mutex);
    log.clear();
    return Json{{"ok", true}};
  });
  control("GET", "/_test/count", [this](const Request& req, const Json&) {
    const std::string method = req.get_param_value("method");
    const std::string path = req.get_param_value("path");
    std::lock_guard lock(mutex);
    const auto n = std::count_if(log.begin(), log.end(),
                                 [&](const LoggedRequest& e) { return e.method == method && e.path == path; });
    return Json{{"count", n}};
  });
  control("POST", "/_test/issue-tokens", [this](const Request&, const Json& body) {
    const std::string username = trim(body.at("username").get<std::string>());
    if (username.empty()) throw ValueError("username must not be empty");
    const TokenPair pair = store->sign_in(username);
    return Json{{"access_token", pair.access_token}, {"refresh_token", pair.refresh_token}, {"username", username}};
  });
  control("POST", "/_test/add-project", [this](const Request&, const Json& body) {
    NewProject input;
    input.title = body.at("title").get<std::string>();
    input.owner = body.at("owner").get<std::string>();
    input.version = body.value("version", std::string("1.0.0"));
    input.description_html = body.value("description_html", std::string());
    input.refuse_duplicate_package = false;
    const fs::path file = body.at("package_file").get<std::string>();
    input.package = stage_copy(file);
    auto created = store->create_project(input);
    if (auto* failure = std::get_if<ApiFailure>(&created)) throw ValueError(failure->message);
    const auto& [project, version] = std::get<std::pair<ProjectRecord, VersionRecord>>(created);
    return Json{{"slug", project.slug}, {"version_id", std::to_string(version.id)}};
  });
  control("POST", "/_test/put-update-file", [this](const Request&, const Json& body) {
    put_update(body.at("relative_path").get<std::string>(), body.at("file").get<std::string>());
    return Json{{"ok", true}};
  });
  control("GET", "/_test/info", [this](const Request&, const Json&) {
    return Json{{"base_url", base_url()},
                {"preview_base_url", preview_base_url()},
                {"data_dir", path_text(options.data_dir)}};
  });
}

void SiteDouble::Impl::install_preview_routes() {
  preview_server->Get("/previews/([^/]+)\\.png", [this](const Request& req, Response& res) {
    if (apply_forced(req, res)) return;
    const auto project = store->project(req.matches[1]);
    if (!project) return send_failure(res, {404, "not_found", "Preview not found."});
    if (project->preview_content_type.empty()) {
      res.set_content(reinterpret_cast<const char*>(kDefaultPreview), sizeof kDefaultPreview, "image/png");
      return;
    }
    serve_file(req, res, store->preview_file(project->slug), project->preview_content_type);
  });
}

// ---------------------------------------------------------------- public API

SiteDouble::SiteDouble(SiteOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

SiteDouble::~SiteDouble() { stop(); }

namespace {

std::unique_ptr<httplib::Server> make_server(const SiteOptions& options, bool tls) {
  if (!tls) return std::make_unique<httplib::Server>();
  auto server = std::make_unique<httplib::SSLServer>(path_text(options.tls_cert).c_str(),
                                                     path_text(options.tls_key).c_str());
  if (!server->is_valid()) {
    throw RuntimeError("Cannot use the TLS certificate or key: " + path_text(options.tls_cert) + ", " +
                       path_text(options.tls_key));
  }
  return server;
}

int bind_server(httplib::Server& server, const std::string& host, int port) {
  if (port == 0) return server.bind_to_any_port(host);
  return server.bind_to_port(host, port) ? port : -1;
}

void wait_running(const httplib::Server& server) {
  for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

void SiteDouble::start() {
  Impl& d = *impl_;
  if (d.server) return;
  {
    std::lock_guard lock(d.stop_mutex);
    d.stopping = false;
  }
  d.server = make_server(d.options, d.tls);
  d.preview_server = make_server(d.options, d.tls);
  d.install_common(*d.server, "site");
  d.install_common(*d.preview_server, "preview");
  d.install_site_routes();
  d.install_test_routes();
  d.install_preview_routes();

  d.port = bind_server(*d.server, d.options.host, d.options.port);
  if (d.port <= 0) {
    d.server.reset();
    d.preview_server.reset();
    throw RuntimeError("Cannot listen on " + d.options.host + ":" + std::to_string(d.options.port));
  }
  d.preview_port = bind_server(*d.preview_server, d.options.host, d.options.preview_port);
  if (d.preview_port <= 0) {
    d.server.reset();
    d.preview_server.reset();
    throw RuntimeError("Cannot listen on " + d.options.host + ":" + std::to_string(d.options.preview_port));
  }
  d.server_thread = std::thread([&d] { d.server->listen_after_bind(); });
  d.preview_thread = std::thread([&d] { d.preview_server->listen_after_bind(); });
  wait_running(*d.server);
  wait_running(*d.preview_server);
}

void SiteDouble::stop() {
  Impl& d = *impl_;
  if (!d.server) return;
  {
    std::lock_guard lock(d.stop_mutex);
    d.stopping = true;
  }
  d.stop_cv.notify_all();
  d.server->stop();
  d.preview_server->stop();
  if (d.server_thread.joinable()) d.server_thread.join();
  if (d.preview_thread.joinable()) d.preview_thread.join();
  d.server.reset();
  d.preview_server.reset();
}

int SiteDouble::port() const { return impl_->port; }
std::string SiteDouble::base_url() const { return impl_->base_url(); }
std::string SiteDouble::preview_base_url() const { return impl_->preview_base_url(); }
fs::path SiteDouble::data_dir() const { return impl_->options.data_dir; }

void SiteDouble::set_access_token_lifetime(std::chrono::seconds lifetime) {
  impl_->store->set_access_token_lifetime(lifetime);
}

void SiteDouble::advance_clock(std::chrono::seconds by) { impl_->store->advance_clock(by); }

void SiteDouble::force_next(const std::string& method, const std::string& path, int status, const std::string& body,
                            const std::string& content_type) {
  std::lock_guard lock(impl_->mutex);
  impl_->forced[method + " " + path].push_back(Impl::Forced{status, body, content_type});
}

void SiteDouble::set_no_content_length(const std::string& path_prefix, bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->no_length_rules[path_prefix] = on;
}

void SiteDouble::set_delay(const std::string& path_prefix, std::optional<std::chrono::milliseconds> delay) {
  std::lock_guard lock(impl_->mutex);
  if (delay) {
    impl_->delay_rules[path_prefix] = delay->count();
  } else {
    impl_->delay_rules.erase(path_prefix);
  }
}

void SiteDouble::set_cut_after(const std::string& path_prefix, std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(impl_->mutex);
  if (bytes) {
    impl_->cut_rules[path_prefix] = *bytes;
  } else {
    impl_->cut_rules.erase(path_prefix);
  }
}

void SiteDouble::set_stall_after(const std::string& path_prefix, std::optional<std::uint64_t> bytes,
                                 std::chrono::milliseconds pause) {
  std::lock_guard lock(impl_->mutex);
  if (bytes) {
    impl_->stall_rules[path_prefix] = Impl::Stall{*bytes, pause};
  } else {
    impl_->stall_rules.erase(path_prefix);
  }
}

void SiteDouble::delete_project(const std::string& slug) { impl_->store->delete_project(slug); }

std::vector<LoggedRequest> SiteDouble::request_log() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

void SiteDouble::clear_log() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

int SiteDouble::count_requests(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const LoggedRequest& e) {
    return e.method == method && e.path == path;
  }));
}

std::vector<std::string> SiteDouble::usernames() const { return impl_->store->usernames(); }

std::pair<std::string, std::string> SiteDouble::issue_tokens(const std::string& username) {
  const TokenPair pair = impl_->store->sign_in(username);
  return {pair.access_token, pair.refresh_token};
}

std::pair<std::string, std::string> SiteDouble::add_project(const std::string& title, const std::string& owner,
                                                            const fs::path& package_file, const std::string& version) {
  NewProject input;
  input.title = title;
  input.owner = owner;
  input.version = version;
  input.refuse_duplicate_package = false;  // seeding may reuse one fixture package
  input.package = impl_->stage_copy(package_file);
  auto created = impl_->store->create_project(input);
  if (auto* failure = std::get_if<ApiFailure>(&created)) {
    std::error_code ec;
    fs::remove(input.package.file, ec);
    throw ValueError(failure->message);
  }
  const auto& [project, ver] = std::get<std::pair<ProjectRecord, VersionRecord>>(created);
  return {project.slug, std::to_string(ver.id)};
}

void SiteDouble::put_update_file(const std::string& relative_path, const fs::path& file) {
  impl_->put_update(relative_path, file);
}

}  // namespace ldv::site_double
