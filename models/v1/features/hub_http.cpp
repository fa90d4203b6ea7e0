#include "models/v1/features/hub_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "common/curl_init.h"

namespace ldv::models::v1 {
namespace {

constexpr std::size_t ERROR_BODY_LIMIT = 2048;

void global_init() { curl_global_init_once(); }

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string strip(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

struct Transfer {
  HttpResponse response;
  const HeadersCallback* on_headers = nullptr;
  const DataCallback* on_data = nullptr;
  bool headers_delivered = false;
  std::exception_ptr callback_error;
};

// Called once per header line; a status line starts a new response (redirects, 100-continue).
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    transfer->response.headers.clear();
    const auto space = line.find(' ');
    transfer->response.status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer->response.headers[lower(strip(line.substr(0, colon)))] = strip(line.substr(colon + 1));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (transfer->response.status < 200 || transfer->response.status >= 300) {
    auto& start = transfer->response.body_start;
    start.append(data, std::min(bytes, ERROR_BODY_LIMIT - std::min(ERROR_BODY_LIMIT, start.size())));
    return bytes;
  }
  try {
    if (!transfer->headers_delivered) {
      transfer->headers_delivered = true;
      if (transfer->on_headers && *transfer->on_headers) (*transfer->on_headers)(transfer->response);
    }
    if (transfer->on_data && *transfer->on_data) (*transfer->on_data)(data, bytes);
  } catch (...) {
    transfer->callback_error = std::current_exception();
    return 0;  // makes curl abort the transfer
  }
  return bytes;
}

HttpResponse perform(const HttpRequest& request, bool head, Transfer& transfer) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw HubConnectionError("Cannot start an HTTP transfer (libcurl initialisation failed).");
  curl_slist* header_list = nullptr;
  for (const auto& header : request.headers) header_list = curl_slist_append(header_list, header.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(header_list, curl_slist_free_all);
  char error_text[CURL_ERROR_SIZE] = {};

  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_s);
  if (request.total_timeout_s > 0) curl_easy_setopt(handle, CURLOPT_TIMEOUT, request.total_timeout_s);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  if (head) {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  } else {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  }

  const CURLcode code = curl_easy_perform(handle);
  if (transfer.callback_error) std::rethrow_exception(transfer.callback_error);
  if (code != CURLE_OK) {
    std::string reason = error_text[0] ? error_text : curl_easy_strerror(code);
    throw HubConnectionError("Request to " + request.url + " failed: " + reason);
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = status;
  return transfer.response;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  auto found = headers.find(lower(std::string(name)));
  return found == headers.end() ? std::string() : found->second;
}

HttpResponse http_head(const HttpRequest& request) {
  Transfer transfer;
  return perform(request, true, transfer);
}

HttpResponse http_get(const HttpRequest& request, const HeadersCallback& on_headers, const DataCallback& on_data) {
  Transfer transfer;
  transfer.on_headers = &on_headers;
  transfer.on_data = &on_data;
  HttpResponse response = perform(request, false, transfer);
  // An empty successful body never reached on_body: the headers are still owed.
  if (!transfer.headers_delivered && response.status >= 200 && response.status < 300 && on_headers) {
    on_headers(response);
  }
  return response;
}

}  // namespace ldv::models::v1
