#pragma once
// Small helpers of the site double: encodings, digests, random tokens, byte ranges, slugs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ldv::site_double::util {

// RFC 3986 percent-encoding: unreserved characters kept, every other byte as %XX (upper-case).
std::string url_encode(std::string_view text);
// Decodes %XX (and "+" as a blank when `plus_as_space`); malformed escapes are kept as they are.
std::string url_decode(std::string_view text, bool plus_as_space = false);

// `bytes` random bytes from OpenSSL's generator as URL-safe Base64 without padding.
std::string random_token(std::size_t bytes = 32);

// Lower-case hexadecimal SHA-256.
std::string sha256_hex(std::string_view bytes);
std::string sha256_file_hex(const std::filesystem::path& path);

// Incremental SHA-256 for streamed uploads.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const char* data, std::size_t size);
  std::string hex();  // once, at the end

 private:
  void* ctx_;
};

// HTML text and attribute escaping (&, <, >, double and single quotes).
std::string html_escape(std::string_view text);

// Valid UTF-8 without control characters (C0, DEL).
bool is_clean_utf8(std::string_view text);

// A single byte range from a Range header, resolved against a body of `size` bytes.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};
enum class RangeOutcome { None, Satisfiable, Unsatisfiable };
struct RangeRequest {
  RangeOutcome outcome = RangeOutcome::None;
  ByteRange range;
};
// "bytes=N-", "bytes=N-M" and "bytes=-N". Anything else (other units, several ranges, garbage) is
// treated as no range: the whole body is sent, as RFC 9110 allows.
RangeRequest parse_range(std::string_view header, std::uint64_t size);

// ASCII slug for addresses: lower-case letters and digits, other runs become one "-"; "project"
// when nothing is left.
std::string make_slug(std::string_view title);

// Seconds since the epoch.
std::int64_t epoch_seconds();
// ISO 8601 UTC ("2026-01-02T03:04:05Z") of epoch seconds.
std::string iso_time(std::int64_t seconds);

// A relative path below a root that stays below it: no "..", no absolute part, no backslash or NUL.
// Empty when the path is refused.
std::optional<std::filesystem::path> safe_child(const std::filesystem::path& root, std::string_view relative);

}  // namespace ldv::site_double::util
