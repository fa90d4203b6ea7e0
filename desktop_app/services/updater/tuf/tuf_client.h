#pragma once
// Update client for a signed update repository: it trusts only metadata whose signatures chain back
// to the root metadata in its metadata directory, and hands out target files only after checking
// them against that metadata. No Qt; runs on the calling thread; one operation at a time per
// metadata directory.
//
//   TufClientOptions options;
//   options.metadata_dir = data_root / "update" / "metadata";   // holds the trusted root.json
//   options.metadata_base_url = base + "/metadata/";
//   options.targets_dir = data_root / "update" / "targets";
//   options.targets_base_url = base + "/targets/";
//   options.clock = [] { return std::chrono::system_clock::now(); };   // tests set "now"
//   options.limits = {...};                                              // size bounds, time-outs
//   TufClient client(options);
//   client.refresh();                                  // root rotation, timestamp, snapshot, targets
//   std::optional<TargetInfo> t = client.find_target("Ludovane-linux-1.2.0.zip");
//   std::vector<TargetInfo> all = client.targets();
//   auto release = newest_release(all, "Ludovane-linux", "1.1.0");   // release_selection.h
//   std::filesystem::path file = client.download_target(*t, progress, &stop_flag);
//
// refresh() follows the standard client workflow with one start time for the whole run: root
// versions N+1, N+2, ... (each signed by a threshold of the previous root's and its own root keys,
// version exactly N+1, stored as it is accepted, at most limits.max_root_rotations), the final root
// unexpired, cached timestamp and snapshot dropped when their keys changed, then timestamp,
// snapshot and targets with signature, version, rollback, length/hash and expiry checks. Each
// role's file is stored (atomically) only after it passed. Delegations are not followed.
//
// Errors: TufError subclasses (errors.h) for refused data; net::TransportError when the repository
// cannot be reached or answers with an HTTP error; net::TransferStopped for the stop flag;
// RuntimeError for local file trouble.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop_app/services/updater/tuf/errors.h"
#include "desktop_app/services/updater/tuf/metadata.h"

namespace ldv::tuf {

struct TufLimits {
  std::uint64_t root_max_bytes = 512 * 1024;       // each N.root.json (its size is not known ahead)
  std::uint64_t timestamp_max_bytes = 512 * 1024;  // timestamp.json
  std::uint64_t snapshot_max_bytes = 4 * 1024 * 1024;  // when the timestamp gives no length
  std::uint64_t targets_max_bytes = 4 * 1024 * 1024;   // when the snapshot gives no length
  int max_root_rotations = 32;
  long connect_timeout_s = 10;
  long stall_timeout_s = 30;  // a transfer with no byte for this long fails
};

struct TufClientOptions {
  std::filesystem::path metadata_dir;
  std::string metadata_base_url;  // ".../metadata/" (a missing trailing slash is added)
  std::filesystem::path targets_dir;
  std::string targets_base_url;   // ".../targets/"
  std::function<TimePoint()> clock;  // default: the system clock
  TufLimits limits;
  const std::atomic<bool>* stop = nullptr;  // ends refresh() downloads with net::TransferStopped
};

// (bytes downloaded so far, bytes expected) after every received chunk.
using ProgressCallback = std::function<void(std::uint64_t downloaded, std::uint64_t expected)>;

class TufClient {
 public:
  explicit TufClient(TufClientOptions options);

  // Brings the trusted metadata up to date. Throws on any refusal; the stored metadata then stays
  // at its last verified state.
  void refresh();

  // After refresh(): the targets the top-level targets role signs.
  std::optional<TargetInfo> find_target(const std::string& name) const;
  std::vector<TargetInfo> targets() const;

  // Downloads `target` into targets_dir (file named as the target) and returns its path. A partial
  // download kept there as "{name}.part" is resumed with a Range request; the whole file is checked
  // against the signed length and every hash before it gets its final name. More bytes than the
  // signed length end the transfer as LengthMismatchError; a hash mismatch removes the partial
  // file. Needs refresh() first (the consistent-snapshot setting comes from the root).
  std::filesystem::path download_target(const TargetInfo& target, const ProgressCallback& progress = {},
                                        const std::atomic<bool>* stop = nullptr);

  // The trusted metadata after refresh() (tests, diagnostics).
  const Metadata& trusted_root() const { return root_; }
  std::optional<std::uint64_t> trusted_version(const std::string& role) const;

 private:
  void load_trusted_root();
  void update_root(TimePoint now);
  void update_timestamp(TimePoint now);
  void update_snapshot(TimePoint now);
  void update_targets(TimePoint now);
  std::optional<Metadata> load_local(const std::string& role) const;
  std::string fetch_metadata(const std::string& file_name, std::uint64_t max_bytes, bool missing_ok,
                             bool* missing);
  void persist(const std::string& role, const std::string& bytes) const;

  TufClientOptions options_;
  Metadata root_;
  std::optional<Metadata> timestamp_;
  std::optional<Metadata> snapshot_;
  std::optional<Metadata> targets_;
  bool refreshed_ = false;
};

// Safe local file name for a target name: one path component of letters, digits and "._+-", not
// starting with a dot. Other names are refused with BadMetadataError before anything is written.
void check_target_file_name(const std::string& name);

}  // namespace ldv::tuf
