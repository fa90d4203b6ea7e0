#include "desktop_app/services/updater/tuf/tuf_client.h"

#include <fstream>
#include <set>
#include <system_error>

#include "common/fs.h"
#include "desktop_app/services/site/http_client.h"

namespace ldv::tuf {
namespace fs = std::filesystem;

namespace {

std::string with_slash(std::string url) {
  if (url.empty() || url.back() != '/') url.push_back('/');
  return url;
}

std::string version_text(std::uint64_t v) { return std::to_string(v); }

// Length and hashes of a metadata file against what its referrer signed.
void check_against(const std::string& bytes, const MetaFile& meta, const std::string& what) {
  if (meta.length && bytes.size() != *meta.length)
    throw LengthMismatchError(what + " is " + std::to_string(bytes.size()) + " bytes; " +
                              std::to_string(*meta.length) + " were signed");
  for (const auto& [algorithm, expected] : meta.hashes) {
    if (!hash_algorithm_supported(algorithm))
      throw BadMetadataError(what + " is described with an unsupported hash \"" + algorithm + "\"");
    if (hex_digest(algorithm, bytes) != expected) throw HashMismatchError(what + " does not match its signed " + algorithm);
  }
}

std::vector<std::string> sorted_keyids(const Metadata& root, const std::string& role) {
  auto it = root.roles.find(role);
  if (it == root.roles.end()) return {};
  std::set<std::string> ids(it->second.keyids.begin(), it->second.keyids.end());
  return {ids.begin(), ids.end()};
}

struct Mismatch {
  enum Kind { None, Unreadable, Length, Hash } kind = None;
  std::string text;
  bool empty() const { return kind == None; }
};

// Whole-file check of a downloaded target.
Mismatch file_mismatch(const fs::path& path, const TargetInfo& target) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return {Mismatch::Unreadable, "cannot be read"};
  if (size != target.length)
    return {Mismatch::Length, "is " + std::to_string(size) + " bytes; " + std::to_string(target.length) + " were signed"};
  std::vector<std::pair<std::string, Hasher>> hashers;
  for (const auto& [algorithm, expected] : target.hashes) hashers.emplace_back(algorithm, Hasher(algorithm));
  std::ifstream in(path, std::ios::binary);
  if (!in) return {Mismatch::Unreadable, "cannot be read"};
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    for (auto& [algorithm, hasher] : hashers) hasher.update(buffer.data(), got);
  }
  if (in.bad()) return {Mismatch::Unreadable, "cannot be read"};
  for (auto& [algorithm, hasher] : hashers)
    if (hasher.hex_final() != target.hashes.at(algorithm))
      return {Mismatch::Hash, "does not match its signed " + algorithm};
  return {};
}

}  // namespace

void check_target_file_name(const std::string& name) {
  bool ok = !name.empty() && name.size() <= 255 && name.front() != '.';
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '+' || c == '-';
    if (!allowed) ok = false;
  }
  if (!ok) throw BadMetadataError("Target name \"" + name + "\" is not a plain file name");
}

TufClient::TufClient(TufClientOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  options_.metadata_base_url = with_slash(options_.metadata_base_url);
  options_.targets_base_url = with_slash(options_.targets_base_url);
}

std::optional<std::uint64_t> TufClient::trusted_version(const std::string& role) const {
  if (role == "root") return refreshed_ || root_.version ? std::optional<std::uint64_t>(root_.version) : std::nullopt;
  const std::optional<Metadata>* md = role == "timestamp" ? &timestamp_ : role == "snapshot" ? &snapshot_
                                      : role == "targets" ? &targets_ : nullptr;
  if (!md || !*md) return std::nullopt;
  return (*md)->version;
}

void TufClient::persist(const std::string& role, const std::string& bytes) const {
  write_file_atomic(options_.metadata_dir / (role + ".json"), bytes);
}

std::optional<Metadata> TufClient::load_local(const std::string& role) const {
  const fs::path path = options_.metadata_dir / (role + ".json");
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  try {
    Metadata md = parse_metadata(read_file_bytes(path), role);
    verify_role_signatures(root_, role, md);
    return md;
  } catch (const TufError&) {
    // A local copy that no longer verifies (say, after a key change) is no basis for anything.
    return std::nullopt;
  }
}

std::string TufClient::fetch_metadata(const std::string& file_name, std::uint64_t max_bytes, bool missing_ok,
                                      bool* missing) {
  net::Request request;
  request.url = options_.metadata_base_url + file_name;
  request.connect_timeout_s = options_.limits.connect_timeout_s;
  request.stall_timeout_s = options_.limits.stall_timeout_s;
  request.stop = options_.stop;
  std::string body;
  bool too_large = false;
  net::Response response;
  try {
    response = net::perform_streamed(
        request, [](const net::Response&) {},
        [&](const char* data, std::size_t size) {
          if (body.size() + size > max_bytes) {
            too_large = true;
            return false;
          }
          body.append(data, size);
          return true;
        });
  } catch (const net::TransferStopped&) {
    if (too_large) throw TooLargeError(file_name + " is larger than " + std::to_string(max_bytes) + " bytes");
    throw;
  }
  if (missing) *missing = false;
  if (missing_ok && (response.status == 404 || response.status == 403)) {
    if (missing) *missing = true;
    return {};
  }
  if (response.status < 200 || response.status >= 300)
    throw net::TransportError("The update repository answered HTTP " + std::to_string(response.status) + " for " +
                              file_name);
  return body;
}

void TufClient::load_trusted_root() {
  const fs::path path = options_.metadata_dir / "root.json";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw FileNotFoundError("No trusted root metadata at " + path_text(path));
  Metadata root = parse_metadata(read_file_bytes(path), "root");
  verify_role_signatures(root, "root", root);
  root_ = std::move(root);
}

void TufClient::update_root(TimePoint now) {
  const Metadata original = root_;
  for (int i = 0; i < options_.limits.max_root_rotations; ++i) {
    const std::uint64_t next = root_.version + 1;
    bool missing = false;
    const std::string bytes =
        fetch_metadata(version_text(next) + ".root.json", options_.limits.root_max_bytes, true, &missing);
    if (missing) break;
    Metadata candidate = parse_metadata(bytes, "root");
    verify_role_signatures(root_, "root", candidate);
    if (candidate.version != next)
      throw VersionMismatchError("Root metadata " + version_text(next) + ".root.json holds version " +
                                 version_text(candidate.version));
    verify_role_signatures(candidate, "root", candidate);
    persist("root", bytes);
    root_ = std::move(candidate);
  }
  if (root_.expired_at(now))
    throw ExpiredError("The root metadata (version " + version_text(root_.version) + ") expired at " +
                       root_.expires_text);
  // After a key change the old timestamp and snapshot cannot vouch for anything (and may carry
  // versions an attacker pushed up): start those two afresh.
  if (sorted_keyids(original, "timestamp") != sorted_keyids(root_, "timestamp") ||
      sorted_keyids(original, "snapshot") != sorted_keyids(root_, "snapshot")) {
    std::error_code ec;
    fs::remove(options_.metadata_dir / "timestamp.json", ec);
    fs::remove(options_.metadata_dir / "snapshot.json", ec);
  }
}

void TufClient::update_timestamp(TimePoint now) {
  const std::optional<Metadata> trusted = load_local("timestamp");
  const std::string bytes = fetch_metadata("timestamp.json", options_.limits.timestamp_max_bytes, false, nullptr);
  Metadata candidate = parse_metadata(bytes, "timestamp");
  verify_role_signatures(root_, "timestamp", candidate);
  if (trusted) {
    if (candidate.version < trusted->version)
      throw RollbackError("The timestamp metadata went back from version " + version_text(trusted->version) +
                          " to " + version_text(candidate.version));
    if (candidate.version == trusted->version) {
      // Nothing new: the trusted copy stays, and must itself still be valid.
      if (trusted->expired_at(now))
        throw ExpiredError("The timestamp metadata (version " + version_text(trusted->version) + ") expired at " +
                           trusted->expires_text);
      timestamp_ = trusted;
      return;
    }
    if (candidate.snapshot_meta.version < trusted->snapshot_meta.version)
      throw RollbackError("The timestamp metadata names snapshot version " +
                          version_text(candidate.snapshot_meta.version) + ", below the trusted " +
                          version_text(trusted->snapshot_meta.version));
  }
  if (candidate.expired_at(now))
    throw ExpiredError("The timestamp metadata (version " + version_text(candidate.version) + ") expired at " +
                       candidate.expires_text);
  persist("timestamp", bytes);
  timestamp_ = std::move(candidate);
}

void TufClient::update_snapshot(TimePoint now) {
  const MetaFile& meta = timestamp_->snapshot_meta;
  const std::optional<Metadata> trusted = load_local("snapshot");
  if (trusted && trusted->version == meta.version && !trusted->expired_at(now)) {
    // The stored copy is the one the timestamp names: no download. Its bytes are checked again
    // since hashes, when given, bind the whole file.
    try {
      check_against(read_file_bytes(options_.metadata_dir / "snapshot.json"), meta, "snapshot.json");
      snapshot_ = trusted;
      return;
    } catch (const TufError&) {
    }
  }
  const std::string name = root_.consistent_snapshot ? version_text(meta.version) + ".snapshot.json" : "snapshot.json";
  // A signed length still has to fit the bound: a timestamp or snapshot key alone must not be
  // able to make the client take in endless data.
  if (meta.length && *meta.length > options_.limits.snapshot_max_bytes)
    throw TooLargeError("snapshot.json is signed as " + std::to_string(*meta.length) + " bytes, more than the " +
                        std::to_string(options_.limits.snapshot_max_bytes) + " allowed");
  std::string bytes;
  try {
    bytes = fetch_metadata(name, meta.length.value_or(options_.limits.snapshot_max_bytes), false, nullptr);
  } catch (const TooLargeError& e) {
    if (meta.length) throw LengthMismatchError("snapshot.json is longer than its signed length of " +
                                               std::to_string(*meta.length) + " bytes");
    throw;
  }
  check_against(bytes, meta, "snapshot.json");
  Metadata candidate = parse_metadata(bytes, "snapshot");
  verify_role_signatures(root_, "snapshot", candidate);
  if (candidate.version != meta.version)
    throw VersionMismatchError("The snapshot metadata is version " + version_text(candidate.version) +
                               "; the timestamp names version " + version_text(meta.version));
  if (trusted) {
    for (const auto& [file, old] : trusted->meta) {
      auto it = candidate.meta.find(file);
      if (it == candidate.meta.end()) throw RollbackError("The snapshot metadata no longer lists " + file);
      if (it->second.version < old.version)
        throw RollbackError("The snapshot metadata names " + file + " version " + version_text(it->second.version) +
                            ", below the trusted " + version_text(old.version));
    }
  }
  if (candidate.expired_at(now))
    throw ExpiredError("The snapshot metadata (version " + version_text(candidate.version) + ") expired at " +
                       candidate.expires_text);
  persist("snapshot", bytes);
  snapshot_ = std::move(candidate);
}

void TufClient::update_targets(TimePoint now) {
  auto listed = snapshot_->meta.find("targets.json");
  if (listed == snapshot_->meta.end()) throw BadMetadataError("The snapshot metadata does not list targets.json");
  const MetaFile& meta = listed->second;
  const std::optional<Metadata> trusted = load_local("targets");
  if (trusted && trusted->version == meta.version && !trusted->expired_at(now)) {
    try {
      check_against(read_file_bytes(options_.metadata_dir / "targets.json"), meta, "targets.json");
      targets_ = trusted;
      return;
    } catch (const TufError&) {
    }
  }
  const std::string name = root_.consistent_snapshot ? version_text(meta.version) + ".targets.json" : "targets.json";
  // A signed length still has to fit the bound: a timestamp or snapshot key alone must not be
  // able to make the client take in endless data.
  if (meta.length && *meta.length > options_.limits.targets_max_bytes)
    throw TooLargeError("targets.json is signed as " + std::to_string(*meta.length) + " bytes, more than the " +
                        std::to_string(options_.limits.targets_max_bytes) + " allowed");
  std::string bytes;
  try {
    bytes = fetch_metadata(name, meta.length.value_or(options_.limits.targets_max_bytes), false, nullptr);
  } catch (const TooLargeError&) {
    if (meta.length) throw LengthMismatchError("targets.json is longer than its signed length of " +
                                               std::to_string(*meta.length) + " bytes");
    throw;
  }
  check_against(bytes, meta, "targets.json");
  Metadata candidate = parse_metadata(bytes, "targets");
  verify_role_signatures(root_, "targets", candidate);
  if (candidate.version != meta.version)
    throw VersionMismatchError("The targets metadata is version " + version_text(candidate.version) +
                               "; the snapshot names version " + version_text(meta.version));
  if (candidate.expired_at(now))
    throw ExpiredError("The targets metadata (version " + version_text(candidate.version) + ") expired at " +
                       candidate.expires_text);
  persist("targets", bytes);
  targets_ = std::move(candidate);
}

void TufClient::refresh() {
  const TimePoint now = options_.clock();  // one start time for every expiry check of this run
  refreshed_ = false;
  timestamp_.reset();
  snapshot_.reset();
  targets_.reset();
  load_trusted_root();
  update_root(now);
  update_timestamp(now);
  update_snapshot(now);
  update_targets(now);
  refreshed_ = true;
}

std::optional<TargetInfo> TufClient::find_target(const std::string& name) const {
  if (!refreshed_ || !targets_) return std::nullopt;
  auto it = targets_->targets.find(name);
  if (it == targets_->targets.end()) return std::nullopt;
  return it->second;
}

std::vector<TargetInfo> TufClient::targets() const {
  std::vector<TargetInfo> out;
  if (!refreshed_ || !targets_) return out;
  for (const auto& [name, info] : targets_->targets) out.push_back(info);
  return out;
}

fs::path TufClient::download_target(const TargetInfo& target, const ProgressCallback& progress,
                                    const std::atomic<bool>* stop) {
  if (!refreshed_) throw RuntimeError("The update metadata must be refreshed before a download");
  check_target_file_name(target.name);
  // Only a target this client's trusted targets role signs, exactly as signed.
  const auto signed_target = find_target(target.name);
  if (!signed_target || signed_target->length != target.length || signed_target->hashes != target.hashes)
    throw BadMetadataError("Target " + target.name + " is not signed by the trusted targets metadata");
  for (const auto& [algorithm, digest] : target.hashes)
    if (!hash_algorithm_supported(algorithm))
      throw BadMetadataError("Target " + target.name + " is described with an unsupported hash \"" + algorithm + "\"");

  std::error_code ec;
  fs::create_directories(options_.targets_dir, ec);
  if (ec) throw RuntimeError("Could not create " + path_text(options_.targets_dir) + ": " + ec.message());
  const fs::path final_path = options_.targets_dir / target.name;
  const fs::path part_path = options_.targets_dir / (target.name + ".part");

  if (fs::is_regular_file(final_path, ec)) {
    if (file_mismatch(final_path, target).empty()) {
      if (progress) progress(target.length, target.length);
      return final_path;
    }
    fs::remove(final_path, ec);
  }

  std::string url = options_.targets_base_url;
  if (root_.consistent_snapshot) {
    auto hash = target.hashes.count("sha256") ? target.hashes.find("sha256") : target.hashes.begin();
    url += hash->second + ".";
  }
  url += target.name;

  for (int attempt = 0; attempt < 2; ++attempt) {
    std::uint64_t offset = fs::is_regular_file(part_path, ec) ? fs::file_size(part_path, ec) : 0;
    if (ec) offset = 0;
    if (offset > target.length) {
      fs::remove(part_path, ec);
      offset = 0;
    }
    if (offset == target.length && offset > 0) {
      if (file_mismatch(part_path, target).empty()) {
        fs::rename(part_path, final_path, ec);
        if (ec) throw RuntimeError("Could not move the download to " + path_text(final_path) + ": " + ec.message());
        if (progress) progress(target.length, target.length);
        return final_path;
      }
      fs::remove(part_path, ec);
      offset = 0;
    }

    std::ofstream out(part_path, std::ios::binary | (offset > 0 ? std::ios::app : std::ios::trunc));
    if (!out) throw RuntimeError("Could not write " + path_text(part_path));

    net::Request request;
    request.url = url;
    request.connect_timeout_s = options_.limits.connect_timeout_s;
    request.stall_timeout_s = options_.limits.stall_timeout_s;
    request.stop = stop;
    if (offset > 0) request.range_from = offset;

    std::uint64_t written = offset;
    bool overflow = false, bad_range = false, write_failed = false;
    net::Response response;
    try {
      response = net::perform_streamed(
          request,
          [&](const net::Response& head) {
            if (offset > 0 && head.status == 200) {
              // The server ignored the range: the body is the whole file, start over.
              out.close();
              out.open(part_path, std::ios::binary | std::ios::trunc);
              written = 0;
            } else if (head.status == 206) {
              const std::string range = head.header("content-range");
              if (range.rfind("bytes " + std::to_string(offset) + "-", 0) != 0) bad_range = true;
            }
          },
          [&](const char* data, std::size_t size) {
            if (bad_range) return false;
            if (written + size > target.length) {
              overflow = true;
              return false;
            }
            out.write(data, static_cast<std::streamsize>(size));
            if (!out) {
              write_failed = true;
              return false;
            }
            written += size;
            if (progress) progress(written, target.length);
            return true;
          });
    } catch (const net::TransferStopped&) {
      out.close();
      if (overflow) {
        fs::remove(part_path, ec);
        throw LengthMismatchError("Target " + target.name + " is longer than its signed length of " +
                                  std::to_string(target.length) + " bytes");
      }
      if (write_failed) throw RuntimeError("Could not write " + path_text(part_path));
      if (bad_range) {
        fs::remove(part_path, ec);
        throw net::TransportError("The update repository answered a resumed download of " + target.name +
                                  " with the wrong range");
      }
      throw;
    }
    out.close();
    if (!out) throw RuntimeError("Could not write " + path_text(part_path));
    if (response.status == 416 && offset > 0) {
      // The partial file does not fit what the server has: drop it and start once more.
      fs::remove(part_path, ec);
      continue;
    }
    if (response.status < 200 || response.status >= 300)
      throw net::TransportError("The update repository answered HTTP " + std::to_string(response.status) +
                                " for target " + target.name);
    if (written < target.length)
      throw net::TransportError("The download of " + target.name + " ended after " + std::to_string(written) +
                                " of " + std::to_string(target.length) + " bytes");
    const Mismatch mismatch = file_mismatch(part_path, target);
    if (!mismatch.empty()) {
      if (mismatch.kind == Mismatch::Unreadable) throw RuntimeError("Could not read " + path_text(part_path));
      fs::remove(part_path, ec);
      if (mismatch.kind == Mismatch::Hash) throw HashMismatchError("Target " + target.name + " " + mismatch.text);
      throw LengthMismatchError("Target " + target.name + " " + mismatch.text);
    }
    fs::rename(part_path, final_path, ec);
    if (ec) throw RuntimeError("Could not move the download to " + path_text(final_path) + ": " + ec.message());
    return final_path;
  }
  throw net::TransportError("The update repository refused to resume " + target.name);
}

}  // namespace ldv::tuf
