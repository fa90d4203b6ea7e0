#pragma once
// The program's HTTP client for the product site and the update repository, over libcurl, on the
// calling thread. Rules every request obeys, whatever the caller asks:
// - TLS certificates and host names are always verified (no switch turns that off); an extra CA
//   bundle can be named by the setting LDV_SITE_CA_FILE (tests, private deployments);
// - plain http only to loopback hosts (127.0.0.0/8, ::1, "localhost"): anything else fails before
//   a byte is sent;
// - the bearer token goes only to the scheme, host and port the request was made to: it is dropped
//   when a redirect leads elsewhere;
// - "User-Agent: Ludovane/{version} ({platform})" on every request;
// - time-outs bound connecting and each stall of the transfer, never the whole transfer.
// Tokens never appear in error texts.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"

namespace ldv::net {

// No answer: refused connection, DNS, TLS failure, time-out, broken transfer, a refused address.
class TransportError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};
// The caller's stop flag ended the transfer.
class TransferStopped : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

struct MultipartPart {
  std::string name;
  std::string value;               // text fields
  std::filesystem::path file;      // file fields (read when the request is sent)
  std::string filename;            // file fields: the name sent
  std::string content_type;        // file fields
  bool is_file() const { return !file.empty(); }
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  std::string bearer_token;                                   // "Authorization: Bearer …" when non-empty
  std::vector<std::pair<std::string, std::string>> form;      // application/x-www-form-urlencoded body
  std::vector<MultipartPart> multipart;                       // multipart/form-data body
  std::optional<std::uint64_t> range_from;                    // "Range: bytes=N-"
  long connect_timeout_s = 10;
  long stall_timeout_s = 30;  // no byte in either direction for this long ends the transfer
  const std::atomic<bool>* stop = nullptr;  // checked at least every 250 ms, also while stalled
  bool follow_redirects = true;
  std::uint64_t max_body_bytes = 0;  // buffered bodies: 0 = 64 MiB; more fails as a transport error
};

struct Response {
  long status = 0;
  std::string reason;                          // HTTP reason phrase ("" when none)
  std::map<std::string, std::string> headers;  // of the final response; names lower-cased
  std::string body;                            // buffered requests only
  std::string effective_url;
  std::string header(std::string_view name) const;  // "" when absent
  std::optional<std::uint64_t> content_length() const;
};

// Buffered body.
Response perform(const Request& request);

// Streamed: `on_headers` once the final response's headers are known (any status), then `on_data`
// per received chunk of a 2xx response (error bodies are buffered into Response::body, up to
// 64 KiB). `on_data` returning false aborts as TransferStopped.
using HeadersCallback = std::function<void(const Response&)>;
using DataCallback = std::function<bool(const char* data, std::size_t size)>;
Response perform_streamed(const Request& request, const HeadersCallback& on_headers, const DataCallback& on_data);

std::string user_agent();  // "Ludovane/{version} ({platform})"
std::string url_encode(std::string_view text);  // RFC 3986 unreserved kept, everything else %XX
bool is_loopback_host(std::string_view host);

}  // namespace ldv::net
