#pragma once
// The few HTTP requests the Hub cache needs, over libcurl (HTTPS with certificate checks).
// Internal to the weight download; nothing else in the program talks to the Hub.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace ldv::models::v1 {

// The server could not be reached or the transfer broke off (as opposed to an HTTP error status).
class HubConnectionError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // of the last response; names lower-cased
  std::string body_start;                      // first bytes of an error body, for messages

  std::string header(std::string_view name) const;  // "" when absent
};

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  long connect_timeout_s = 10;
  long total_timeout_s = 0;  // 0: none (large downloads); stalls are caught by a low-speed limit
};

// HEAD without following redirects (the Hub puts the file's identity on the redirect itself).
HttpResponse http_head(const HttpRequest& request);

// GET following redirects. The body of a successful (2xx) response goes to `on_headers` once the
// final response's headers are known, then to `on_data` chunk by chunk; error bodies are kept
// (abridged) in body_start instead. Transport failures throw HubConnectionError.
using HeadersCallback = std::function<void(const HttpResponse&)>;
using DataCallback = std::function<void(const char* data, std::size_t size)>;
HttpResponse http_get(const HttpRequest& request, const HeadersCallback& on_headers, const DataCallback& on_data);

}  // namespace ldv::models::v1
