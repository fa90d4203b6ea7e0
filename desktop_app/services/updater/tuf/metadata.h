#pragma once
// Update metadata as the repository signs it: the four top-level roles (root, timestamp, snapshot,
// targets), their keys and thresholds, the files they describe. Parsing is strict about types
// (a float anywhere in the signed part, a negative or missing version, a malformed expiry: all
// BadMetadataError); fields this client does not use are kept in the signed bytes and ignored.
// Delegated targets roles are not followed.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_app/services/updater/tuf/crypto.h"

namespace ldv::tuf {

using TimePoint = std::chrono::system_clock::time_point;

struct RoleKeys {
  std::vector<std::string> keyids;
  std::uint64_t threshold = 0;
};

// A metadata file as its referrer describes it (timestamp → snapshot, snapshot → targets).
struct MetaFile {
  std::uint64_t version = 0;
  std::optional<std::uint64_t> length;
  std::map<std::string, std::string> hashes;  // algorithm → lower-case hex; may be empty
};

// A downloadable file as the targets role signs it.
struct TargetInfo {
  std::string name;
  std::uint64_t length = 0;
  std::map<std::string, std::string> hashes;  // algorithm → lower-case hex; never empty
  nlohmann::json custom;                      // null when absent
};

struct Signature {
  std::string keyid;
  std::string bytes;  // decoded; empty when the hex was malformed (never verifies)
};

struct Metadata {
  std::string type;  // "root", "timestamp", "snapshot", "targets"
  std::uint64_t version = 0;
  TimePoint expires{};
  std::string expires_text;
  std::string canonical_signed;  // the bytes the signatures cover
  std::vector<Signature> signatures;

  // root
  bool consistent_snapshot = false;
  std::map<std::string, PublicKey> keys;
  std::map<std::string, RoleKeys> roles;
  // timestamp
  MetaFile snapshot_meta;
  // snapshot
  std::map<std::string, MetaFile> meta;
  // targets
  std::map<std::string, TargetInfo> targets;

  bool expired_at(TimePoint now) const { return now >= expires; }
};

// Parses a metadata file of the expected type ("root", ...). BadMetadataError when it is not one.
Metadata parse_metadata(std::string_view bytes, std::string_view expected_type);

// Checks that `signed_md` carries valid signatures of at least the threshold of distinct keys that
// `root` lists for `role`. Distinct means distinct key material: a key id listed twice, a key
// signing twice and two key ids naming the same key each count once. Keys of unsupported kinds
// never count. SignatureError otherwise.
void verify_role_signatures(const Metadata& root, const std::string& role, const Metadata& signed_md);

// How many distinct keys of `role` validly signed (for messages and tests).
std::uint64_t count_valid_signers(const Metadata& root, const std::string& role, const Metadata& signed_md);

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" (UTC). nullopt when malformed.
std::optional<TimePoint> parse_utc_time(std::string_view text);

}  // namespace ldv::tuf
