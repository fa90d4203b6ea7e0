#include "models/v1/features/hub_cache.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "common/errors.h"
#include "common/fs.h"
#include "common/text.h"
#include "models/v1/features/hub_http.h"

namespace ldv::models::v1 {
namespace fs = std::filesystem;
namespace {

constexpr const char* DEFAULT_ENDPOINT = "https://huggingface.co";

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

fs::path expand_home(const std::string& text) {
  if (text == "~" || starts_with(text, "~/")) {
    std::string home = env("HOME");
    if (home.empty()) home = env("USERPROFILE");
    return fs::path(home) / text.substr(text.size() > 1 ? 2 : 1);
  }
  return fs::path(text);
}

std::optional<std::uint64_t> parse_u64(const std::string& text) {
  std::uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string normalize_etag(std::string etag) {
  if (starts_with(etag, "W/")) etag.erase(0, 2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

bool is_safe_name(const std::string& text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// Percent-encodes everything but unreserved characters and '/'.
std::string quote_path(const std::string& text) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

fs::path hf_home() {
  if (const std::string home = env("HF_HOME"); !home.empty()) return expand_home(home);
  if (const std::string xdg = env("XDG_CACHE_HOME"); !xdg.empty()) return expand_home(xdg) / "huggingface";
  return expand_home("~/.cache") / "huggingface";
}

// The repository is public; a token saved by the Hub's own tools is sent when present, for
// mirrors and gated copies that want one.
std::string read_token() {
  std::string token = env("HF_TOKEN");
  if (token.empty()) {
    const std::string token_path = env("HF_TOKEN_PATH");
    std::ifstream in(token_path.empty() ? hf_home() / "token" : expand_home(token_path));
    std::getline(in, token);
  }
  return trim(token);
}

std::vector<std::string> request_headers() {
  std::vector<std::string> headers{"User-Agent: ludovane (libcurl)", "Accept-Encoding: identity"};
  if (const std::string token = read_token(); !token.empty()) headers.push_back("Authorization: Bearer " + token);
  return headers;
}

std::string http_error_text(const HttpResponse& response, const std::string& url) {
  std::string text = "HTTP " + std::to_string(response.status) + " for " + url;
  if (const std::string code = response.header("x-error-code"); !code.empty()) text += " (" + code + ")";
  if (const std::string message = response.header("x-error-message"); !message.empty()) text += ": " + message;
  return text + ".";
}

// The server answered the HEAD with an error status.
class HubStatusError : public RuntimeError {
 public:
  HubStatusError(long status, const std::string& message) : RuntimeError(message), status(status) {}
  long status;
};

struct RemoteFile {
  std::string commit;
  std::string etag;
  std::optional<std::uint64_t> size;
};

// HEAD on the resolve address. Relative redirects (a renamed repository) are followed; an
// absolute one points at the content host and already carries the file's identity.
RemoteFile head_remote_file(const std::string& url) {
  HttpRequest request{url, request_headers(), 10, 10};
  HttpResponse response;
  for (int hop = 0; hop < 5; ++hop) {
    response = http_head(request);
    const std::string location = response.header("location");
    if (response.status >= 300 && response.status < 400 && starts_with(location, "/") && !starts_with(location, "//")) {
      request.url = hub_endpoint() + location;
      continue;
    }
    break;
  }
  if (response.status >= 400) throw HubStatusError(response.status, http_error_text(response, url));
  RemoteFile remote;
  remote.commit = response.header("x-repo-commit");
  remote.etag = normalize_etag(!response.header("x-linked-etag").empty() ? response.header("x-linked-etag")
                                                                         : response.header("etag"));
  remote.size = parse_u64(!response.header("x-linked-size").empty() ? response.header("x-linked-size")
                                                                   : response.header("content-length"));
  if (remote.commit.empty() || remote.etag.empty()) {
    throw RuntimeError("Distant resource " + url +
                       " does not look like a Hub file (no commit hash or ETag in the answer). Check HF_ENDPOINT, "
                       "your proxy and your firewall.");
  }
  // Both become file names in the cache: hashes only, never a path.
  if (!is_safe_name(remote.commit) || !is_safe_name(remote.etag)) {
    throw RuntimeError("Distant resource " + url + " answered with an unusable commit or ETag ('" + remote.commit +
                       "', '" + remote.etag + "').");
  }
  return remote;
}

// Holds the per-file lock that other processes (and other tools) sharing the cache honour too.
class FileLock {
 public:
  explicit FileLock(const fs::path& path) {
#if defined(__unix__) || defined(__APPLE__)
    fs::create_directories(path.parent_path());
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
#else
    (void)path;
#endif
  }
  ~FileLock() {
#if defined(__unix__) || defined(__APPLE__)
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
#endif
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

std::FILE* open_file(const fs::path& path, bool append) {
#ifdef _WIN32
  return ::_wfopen(path.c_str(), append ? L"ab" : L"wb");
#else
  return std::fopen(path.c_str(), append ? "ab" : "wb");
#endif
}

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code code;
  const auto size = fs::file_size(path, code);
  return code ? 0 : size;
}

void download_blob(const std::string& url, const fs::path& incomplete, const RemoteFile& remote,
                   const std::string& filename, const StatusCallback& progress_sink) {
  std::uint64_t resume = size_or_zero(incomplete);
  if (remote.size && resume > *remote.size) {
    fs::remove(incomplete);
    resume = 0;
  }
  if (!(remote.size && resume == *remote.size && resume > 0)) {
    HttpRequest request{url, request_headers(), 10, 0};
    if (resume > 0) request.headers.push_back("Range: bytes=" + std::to_string(resume) + "-");
    std::FILE* file = open_file(incomplete, resume > 0);
    if (!file) throw RuntimeError("Cannot write " + path_text(incomplete) + ".");
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
    std::optional<DownloadProgress> progress;

    const HeadersCallback on_headers = [&](const HttpResponse& response) {
      if (resume > 0 && response.status != 206) {
        // The server ignored the range: start over from the first byte.
        closer.reset(open_file(incomplete, false));
        if (!closer) throw RuntimeError("Cannot write " + path_text(incomplete) + ".");
        resume = 0;
      }
      if (progress_sink) {
        const auto length = parse_u64(response.header("content-length"));
        progress.emplace(progress_sink, length ? std::optional<std::uint64_t>(*length + resume) : std::nullopt, resume,
                         filename);
      }
    };
    const DataCallback on_data = [&](const char* data, std::size_t size) {
      if (std::fwrite(data, 1, size, closer.get()) != size) {
        throw RuntimeError("Cannot write " + path_text(incomplete) + " (disk full?).");
      }
      if (progress) progress->update(size);
    };
    const HttpResponse response = http_get(request, on_headers, on_data);
    if (progress) progress->close();
    if (std::fflush(closer.get()) != 0) throw RuntimeError("Cannot write " + path_text(incomplete) + ".");
    closer.reset();
    const bool already_whole = response.status == 416 && remote.size && size_or_zero(incomplete) == *remote.size;
    if (response.status >= 400 && !already_whole) throw RuntimeError(http_error_text(response, url));
  }
  const std::uint64_t actual = size_or_zero(incomplete);
  if (remote.size && actual != *remote.size) {
    fs::remove(incomplete);
    throw RuntimeError("Consistency check failed: file should be of size " + std::to_string(*remote.size) +
                       " but has size " + std::to_string(actual) + " (" + filename + "). Please retry.");
  }
}

void link_snapshot(const fs::path& blob, const fs::path& pointer) {
  fs::create_directories(pointer.parent_path());
  std::error_code code;
  fs::remove(pointer, code);  // a dangling link from a deleted blob
  fs::create_symlink(fs::relative(blob, pointer.parent_path()), pointer, code);
  if (code) fs::copy_file(blob, pointer, fs::copy_options::overwrite_existing);  // no symlinks here
}

std::mutex& download_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

fs::path hub_cache_dir() {
  if (const std::string cache = env("HF_HUB_CACHE"); !cache.empty()) return expand_home(cache);
  if (const std::string cache = env("HUGGINGFACE_HUB_CACHE"); !cache.empty()) return expand_home(cache);
  return hf_home() / "hub";
}

std::string hub_endpoint() {
  std::string endpoint = trim(env("HF_ENDPOINT"));
  if (endpoint.empty()) endpoint = DEFAULT_ENDPOINT;
  while (ends_with(endpoint, "/")) endpoint.pop_back();
  return endpoint;
}

std::string hub_host_name() {
  std::string rest = hub_endpoint();
  if (const auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (starts_with(rest, "[")) return rest.substr(1, rest.find(']') - 1);  // IPv6 literal
  return to_lower(rest.substr(0, rest.find(':')));
}

bool hub_offline() {
  const std::string value = to_lower(trim(env("HF_HUB_OFFLINE")));
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

std::string hub_repo_folder_name(const std::string& repo_id) {
  std::string name = "models--";
  for (char c : repo_id) {
    if (c == '/') {
      name += "--";
    } else {
      name += c;
    }
  }
  return name;
}

std::optional<fs::path> try_load_from_hub_cache(const std::string& repo_id, const std::string& filename,
                                                const std::string& revision) {
  const fs::path repo_dir = hub_cache_dir() / hub_repo_folder_name(repo_id);
  std::error_code code;
  if (!fs::is_directory(repo_dir, code)) return std::nullopt;
  std::string commit = revision;
  if (std::ifstream ref(repo_dir / "refs" / revision); ref) {
    std::getline(ref, commit);
    commit = trim(commit);
  }
  if (commit.empty()) return std::nullopt;
  const fs::path pointer = repo_dir / "snapshots" / commit / filename;
  if (fs::exists(pointer, code) && fs::is_regular_file(pointer, code)) return pointer;
  return std::nullopt;
}

fs::path hub_download(const std::string& repo_id, const std::string& filename, const HubDownloadOptions& options) {
  if (hub_offline()) {
    if (auto cached = try_load_from_hub_cache(repo_id, filename, options.revision)) return *cached;
    throw FileNotFoundError(
        "Cannot find the requested files in the disk cache and outgoing traffic has been disabled. To enable hf.co "
        "look-ups and downloads online, set 'HF_HUB_OFFLINE=0' as environment variable.");
  }

  const std::string url =
      hub_endpoint() + "/" + quote_path(repo_id) + "/resolve/" + quote_path(options.revision) + "/" + quote_path(filename);
  RemoteFile remote;
  try {
    remote = head_remote_file(url);
  } catch (const HubConnectionError& error) {
    // Off line but already fetched once: the cached copy is what we have.
    if (auto cached = try_load_from_hub_cache(repo_id, filename, options.revision)) return *cached;
    throw RuntimeError(std::string("Cannot reach the Hub and the file is not in the local cache (") + error.what() +
                       ").");
  } catch (const HubStatusError& error) {
    // A file that is gone is gone; a server that is down, busy or refusing us is like no network.
    if (error.status != 404) {
      if (auto cached = try_load_from_hub_cache(repo_id, filename, options.revision)) return *cached;
    }
    throw;
  }

  const fs::path repo_dir = hub_cache_dir() / hub_repo_folder_name(repo_id);
  const fs::path pointer = repo_dir / "snapshots" / remote.commit / filename;
  const fs::path blob = repo_dir / "blobs" / remote.etag;
  std::lock_guard<std::mutex> guard(download_mutex());
  FileLock lock(hub_cache_dir() / ".locks" / hub_repo_folder_name(repo_id) / (remote.etag + ".lock"));

  fs::create_directories(repo_dir / "blobs");
  if (options.revision != remote.commit) write_file_atomic(repo_dir / "refs" / options.revision, remote.commit);
  std::error_code code;
  if (fs::exists(pointer, code)) return pointer;
  if (!fs::exists(blob, code)) {
    const fs::path incomplete = repo_dir / "blobs" / (remote.etag + ".incomplete");
    download_blob(url, incomplete, remote, filename, options.progress);
    fs::rename(incomplete, blob);
  }
  link_snapshot(blob, pointer);
  return pointer;
}

}  // namespace ldv::models::v1
