#include "desktop_app/services/updater/tuf/metadata.h"

#include <set>

#include "desktop_app/services/updater/tuf/canonical_json.h"
#include "desktop_app/services/updater/tuf/errors.h"

namespace ldv::tuf {
namespace {

using json = nlohmann::json;

[[noreturn]] void bad(const std::string& what) { throw BadMetadataError(what); }

const json& member(const json& object, const char* name, const std::string& where) {
  auto it = object.find(name);
  if (it == object.end()) bad(where + " has no \"" + name + "\"");
  return *it;
}

std::uint64_t to_count(const json& value, const std::string& what) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  bad(what + " is not a non-negative integer");
}

std::string to_text(const json& value, const std::string& what) {
  if (!value.is_string()) bad(what + " is not a string");
  return value.get<std::string>();
}

std::map<std::string, std::string> to_hashes(const json& value, const std::string& what) {
  if (!value.is_object() || value.empty()) bad(what + " hashes are not a non-empty object");
  std::map<std::string, std::string> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::string hex = to_text(it.value(), what + " hash " + it.key());
    std::string raw;
    if (hex.empty() || !decode_hex(hex, raw)) bad(what + " hash " + it.key() + " is not hex");
    out[it.key()] = encode_hex(raw);  // lower case, so comparisons are exact
  }
  return out;
}

MetaFile to_meta_file(const json& value, const std::string& what) {
  if (!value.is_object()) bad(what + " is not an object");
  MetaFile out;
  out.version = to_count(member(value, "version", what), what + " version");
  if (out.version == 0) bad(what + " version is 0");
  if (auto it = value.find("length"); it != value.end()) out.length = to_count(*it, what + " length");
  if (auto it = value.find("hashes"); it != value.end()) out.hashes = to_hashes(*it, what);
  return out;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<TimePoint> parse_utc_time(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS then an optional fraction, then Z.
  if (s.size() < 20) return std::nullopt;
  const auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(0, 4, year) || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' || !digits(8, 2, day) ||
      s[10] != 'T' || !digits(11, 2, hour) || s[13] != ':' || !digits(14, 2, minute) || s[16] != ':' ||
      !digits(17, 2, second))
    return std::nullopt;
  std::size_t pos = 19;
  std::int64_t micros = 0;
  if (s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 6) micros = micros * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0) return std::nullopt;
    for (; n < 6; ++n) micros *= 10;
  }
  if (pos + 1 != s.size() || s[pos] != 'Z') return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  const std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                            hour * 3600 + minute * 60 + second;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                   std::chrono::microseconds(micros)));
}

Metadata parse_metadata(std::string_view bytes, std::string_view expected_type) {
  const std::string role(expected_type);
  json doc;
  try {
    doc = json::parse(bytes);
  } catch (const json::exception&) {
    bad("The " + role + " metadata is not valid JSON");
  }
  if (!doc.is_object()) bad("The " + role + " metadata is not a JSON object");
  const json& signed_part = member(doc, "signed", "The " + role + " metadata");
  const json& signatures = member(doc, "signatures", "The " + role + " metadata");
  if (!signed_part.is_object()) bad("The " + role + " metadata's signed part is not an object");
  if (!signatures.is_array()) bad("The " + role + " metadata's signatures are not a list");

  Metadata md;
  const std::string where = "The " + role + " metadata";
  md.type = to_text(member(signed_part, "_type", where), where + " type");
  if (md.type != role) bad("Expected " + role + " metadata, got \"" + md.type + "\"");
  md.canonical_signed = canonical_json(signed_part);

  const std::string spec = to_text(member(signed_part, "spec_version", where), where + " spec_version");
  if (spec.substr(0, spec.find('.')) != "1" || spec.find('.') == std::string::npos)
    bad(where + " has an unsupported spec_version \"" + spec + "\"");
  md.version = to_count(member(signed_part, "version", where), where + " version");
  if (md.version == 0) bad(where + " version is 0");
  md.expires_text = to_text(member(signed_part, "expires", where), where + " expiry");
  auto expires = parse_utc_time(md.expires_text);
  if (!expires) bad(where + " expiry \"" + md.expires_text + "\" is not a UTC time");
  md.expires = *expires;

  for (const json& sig : signatures) {
    if (!sig.is_object()) bad(where + " has a signature that is not an object");
    Signature s;
    s.keyid = to_text(member(sig, "keyid", where + " signature"), where + " signature keyid");
    const std::string hex = to_text(member(sig, "sig", where + " signature"), where + " signature");
    if (!decode_hex(hex, s.bytes)) s.bytes.clear();
    md.signatures.push_back(std::move(s));
  }

  if (role == "root") {
    const json& cs = member(signed_part, "consistent_snapshot", where);
    if (!cs.is_boolean()) bad(where + " consistent_snapshot is not a boolean");
    md.consistent_snapshot = cs.get<bool>();
    const json& keys = member(signed_part, "keys", where);
    if (!keys.is_object()) bad(where + " keys are not an object");
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      if (!it.value().is_object()) bad(where + " key " + it.key() + " is not an object");
      md.keys.emplace(it.key(), PublicKey::from_json(it.value()));
    }
    const json& roles = member(signed_part, "roles", where);
    if (!roles.is_object()) bad(where + " roles are not an object");
    for (const char* name : {"root", "timestamp", "snapshot", "targets"}) {
      const json& r = member(roles, name, where + " roles");
      if (!r.is_object()) bad(where + " role " + name + " is not an object");
      RoleKeys keys_of_role;
      keys_of_role.threshold = to_count(member(r, "threshold", where + " role"), where + " threshold");
      if (keys_of_role.threshold == 0) bad(where + " role " + name + " has threshold 0");
      const json& ids = member(r, "keyids", where + " role");
      if (!ids.is_array()) bad(where + " role " + name + " keyids are not a list");
      for (const json& id : ids) keys_of_role.keyids.push_back(to_text(id, where + " keyid"));
      md.roles.emplace(name, std::move(keys_of_role));
    }
  } else if (role == "timestamp") {
    const json& meta = member(signed_part, "meta", where);
    if (!meta.is_object()) bad(where + " meta is not an object");
    auto it = meta.find("snapshot.json");
    if (it == meta.end()) bad(where + " does not describe snapshot.json");
    md.snapshot_meta = to_meta_file(*it, "snapshot.json in the timestamp metadata");
  } else if (role == "snapshot") {
    const json& meta = member(signed_part, "meta", where);
    if (!meta.is_object()) bad(where + " meta is not an object");
    for (auto it = meta.begin(); it != meta.end(); ++it)
      md.meta.emplace(it.key(), to_meta_file(it.value(), it.key() + " in the snapshot metadata"));
  } else if (role == "targets") {
    const json& targets = member(signed_part, "targets", where);
    if (!targets.is_object()) bad(where + " targets are not an object");
    for (auto it = targets.begin(); it != targets.end(); ++it) {
      const std::string what = "Target " + it.key();
      if (!it.value().is_object()) bad(what + " is not an object");
      TargetInfo info;
      info.name = it.key();
      info.length = to_count(member(it.value(), "length", what), what + " length");
      info.hashes = to_hashes(member(it.value(), "hashes", what), what);
      if (auto c = it.value().find("custom"); c != it.value().end()) info.custom = *c;
      md.targets.emplace(it.key(), std::move(info));
    }
  } else {
    bad("Unknown metadata type \"" + role + "\"");
  }
  return md;
}

std::uint64_t count_valid_signers(const Metadata& root, const std::string& role, const Metadata& signed_md) {
  auto r = root.roles.find(role);
  if (r == root.roles.end()) return 0;
  std::set<std::string> counted_ids;
  std::set<std::string> counted_material;
  for (const std::string& keyid : r->second.keyids) {
    if (!counted_ids.insert(keyid).second) continue;
    auto key = root.keys.find(keyid);
    if (key == root.keys.end() || !key->second.supported()) continue;
    if (counted_material.count(key->second.material())) continue;
    for (const Signature& sig : signed_md.signatures) {
      if (sig.keyid != keyid) continue;
      if (key->second.verify(signed_md.canonical_signed, sig.bytes)) {
        counted_material.insert(key->second.material());
        break;
      }
    }
  }
  return counted_material.size();
}

void verify_role_signatures(const Metadata& root, const std::string& role, const Metadata& signed_md) {
  auto r = root.roles.find(role);
  if (r == root.roles.end()) throw SignatureError("The root metadata names no " + role + " role");
  const std::uint64_t valid = count_valid_signers(root, role, signed_md);
  if (valid < r->second.threshold)
    throw SignatureError("The " + signed_md.type + " metadata (version " + std::to_string(signed_md.version) +
                         ") has " + std::to_string(valid) + " valid signature(s) of the " + role +
                         " role's keys; " + std::to_string(r->second.threshold) + " needed");
}

}  // namespace ldv::tuf
