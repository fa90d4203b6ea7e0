#include "desktop_app/services/site/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include "common/curl_init.h"
#include "desktop_app/version.h"

namespace ldv::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int MAX_REDIRECTS = 10;
constexpr std::uint64_t DEFAULT_MAX_BODY = 64ull << 20;
constexpr std::size_t STREAMED_ERROR_BODY_LIMIT = 64u << 10;
constexpr long POLL_INTERVAL_MS = 100;  // the transfer loop looks at the stop flag and the stall clock this often
constexpr long RECEIVE_BUFFER = 256 * 1024;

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

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// ---- addresses ----

struct UrlHandle {
  CURLU* handle = curl_url();
  ~UrlHandle() { curl_url_cleanup(handle); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || !value) return {};
    std::string out(value);
    curl_free(value);
    return out;
  }
};

struct Address {
  std::string url;      // as sent (normalised by the URL parser)
  std::string scheme;   // lower case
  std::string host;     // lower case, IPv6 in brackets
  std::string port;     // always present (defaults filled in)
  std::string display;  // without user, password, query and fragment: safe for messages
  std::string origin() const { return scheme + "://" + host + ":" + port; }
};

// The address part of a message when the address itself cannot be parsed: never the raw text,
// which may carry a token in its query.
constexpr const char* UNPARSEABLE = "(an invalid address)";

std::optional<Address> parse_address(const std::string& url) {
  UrlHandle parsed;
  if (!parsed.handle || curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Address address;
  address.url = parsed.get(CURLUPART_URL);
  address.scheme = lower(parsed.get(CURLUPART_SCHEME));
  address.host = lower(parsed.get(CURLUPART_HOST));
  address.port = parsed.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  curl_url_set(parsed.handle, CURLUPART_QUERY, nullptr, 0);
  curl_url_set(parsed.handle, CURLUPART_FRAGMENT, nullptr, 0);
  curl_url_set(parsed.handle, CURLUPART_USER, nullptr, 0);
  curl_url_set(parsed.handle, CURLUPART_PASSWORD, nullptr, 0);
  address.display = parsed.get(CURLUPART_URL);
  if (address.url.empty() || address.host.empty()) return std::nullopt;
  return address;
}

// The one place that decides whether an address may be contacted at all.
Address checked_address(const std::string& url, const Address* redirected_from) {
  const std::optional<Address> address = parse_address(url);
  if (!address) throw TransportError(std::string("Request to ") + UNPARSEABLE + " refused: not a valid http(s) address");
  if (address->scheme != "https" && address->scheme != "http") {
    throw TransportError("Request to " + address->display + " refused: only http and https are used");
  }
  if (address->scheme == "http" && !is_loopback_host(address->host)) {
    throw TransportError("Request to " + address->display +
                         " refused: plain http is only used for this computer's own addresses");
  }
  if (redirected_from && redirected_from->scheme == "https" && address->scheme == "http") {
    throw TransportError("Request to " + redirected_from->display + " refused: it redirects from https to http");
  }
  return *address;
}

// ---- the extra CA bundle ----

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using CertList = std::vector<std::unique_ptr<X509, X509Free>>;

struct ExtraCa {
  std::string pem;  // the file's text, for TLS back ends that take a bundle
  CertList certs;
};

std::optional<ExtraCa> load_extra_ca() {
  const char* setting = std::getenv("LDV_SITE_CA_FILE");
  if (!setting || !*setting) return std::nullopt;
  const std::string path = setting;
  std::ifstream in(path, std::ios::binary);
  ExtraCa ca;
  if (in) ca.pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(ca.pem.data(), static_cast<int>(ca.pem.size())),
                                                BIO_free);
  while (bio) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!cert) break;
    ca.certs.emplace_back(cert);
  }
  ERR_clear_error();
  // A named bundle that cannot be used fails the request rather than silently trusting less.
  if (ca.certs.empty()) {
    throw TransportError("The CA bundle named by LDV_SITE_CA_FILE (" + path + ") holds no readable certificate");
  }
  return ca;
}

// Adds the extra CAs to the SSL context's store; libcurl loads the system's bundle into the same
// store (before or after this call, depending on its version), so both are trusted.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const auto* ca = static_cast<const ExtraCa*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& cert : ca->certs) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) ERR_clear_error();  // already present
  }
  return CURLE_OK;
}

bool tls_backend_is_openssl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info && info->ssl_version && std::strncmp(info->ssl_version, "OpenSSL/", 8) == 0;
}

// Other TLS back ends: one bundle made of the system's and the extra one.
const std::string& system_ca_bundle() {
  static const std::string bundle = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    std::string text;
    if (info && info->cainfo) {
      std::ifstream in(info->cainfo, std::ios::binary);
      if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }();
  return bundle;
}

// ---- one transfer (one hop of a request) ----

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Hop {
  std::string method;
  Address address;
  bool with_body = true;
  bool with_credentials = true;
};

struct Transfer {
  const Request* request = nullptr;
  const HeadersCallback* on_headers = nullptr;
  const DataCallback* on_data = nullptr;
  bool streamed = false;
  bool may_redirect = false;  // a redirect reply on this hop will be followed

  Response response;
  bool headers_complete = false;
  bool redirecting = false;  // this hop's reply is a redirect that will be followed
  bool headers_delivered = false;
  std::uint64_t body_limit = DEFAULT_MAX_BODY;
  bool body_too_large = false;
  bool stopped = false;
  bool stalled = false;
  std::exception_ptr callback_error;

  bool connected = false;
  Clock::time_point last_activity = Clock::now();
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;

  void deliver_headers() {
    if (headers_delivered || !streamed || redirecting) return;
    headers_delivered = true;
    if (on_headers && *on_headers) (*on_headers)(response);
  }

  bool success_body() const { return response.status >= 200 && response.status < 300; }

  // True when the transfer must end now: the caller's stop flag, or no byte for the stall time.
  bool must_end(CURL* easy, curl_off_t down, curl_off_t up) {
    const Clock::time_point now = Clock::now();
    if (request->stop && request->stop->load()) {
      stopped = true;
      return true;
    }
    if (!connected) {
      // Connecting (TCP and TLS) is bounded by the connect time-out; the stall clock starts after.
      curl_off_t pretransfer = 0;
      if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK && pretransfer > 0) {
        connected = true;
        last_activity = now;
      }
      return false;
    }
    if (down != seen_down || up != seen_up) {
      seen_down = down;
      seen_up = up;
      last_activity = now;
    }
    if (request->stall_timeout_s > 0 && now - last_activity >= std::chrono::seconds(request->stall_timeout_s)) {
      stalled = true;
      return true;
    }
    return false;
  }
};

struct ProgressContext {
  Transfer* transfer;
  CURL* easy;
};

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* context = static_cast<ProgressContext*>(user);
  return context->transfer->must_end(context->easy, down, up) ? 1 : 0;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  transfer->connected = true;
  transfer->last_activity = Clock::now();
  const std::string_view line(data, bytes);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new reply (after 1xx): "HTTP/1.1 404 Not Found"
    transfer->response.headers.clear();
    transfer->response.reason.clear();
    transfer->headers_complete = false;
    transfer->redirecting = false;
    long status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      const std::string_view rest = line.substr(space + 1);
      std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(3, rest.size()), status);
      if (rest.size() > 4) transfer->response.reason = strip(rest.substr(4));
    }
    transfer->response.status = status;
    return bytes;
  }
  if (transfer->headers_complete) return bytes;  // trailers
  if (strip(line).empty()) {
    if (transfer->response.status < 200) return bytes;  // end of a 1xx reply
    transfer->headers_complete = true;
    transfer->redirecting = transfer->may_redirect && is_redirect(transfer->response.status) &&
                            !transfer->response.header("location").empty();
    try {
      transfer->deliver_headers();
    } catch (...) {
      transfer->callback_error = std::current_exception();
      return 0;
    }
    return bytes;
  }
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    const std::string name = lower(strip(line.substr(0, colon)));
    const std::string value = strip(line.substr(colon + 1));
    auto [it, inserted] = transfer->response.headers.emplace(name, value);
    if (!inserted) it->second += ", " + value;
  }
  return bytes;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  transfer->connected = true;
  transfer->last_activity = Clock::now();
  if (transfer->redirecting) return bytes;
  if (transfer->streamed && transfer->success_body()) {
    try {
      transfer->deliver_headers();
      if (transfer->on_data && *transfer->on_data && !(*transfer->on_data)(data, bytes)) {
        transfer->stopped = true;
        return 0;
      }
    } catch (...) {
      transfer->callback_error = std::current_exception();
      return 0;
    }
    return bytes;
  }
  std::string& body = transfer->response.body;
  if (transfer->streamed) {  // an error reply's text: the start is enough
    body.append(data, std::min(bytes, STREAMED_ERROR_BODY_LIMIT - std::min(STREAMED_ERROR_BODY_LIMIT, body.size())));
    return bytes;
  }
  if (body.size() + bytes > transfer->body_limit) {
    transfer->body_too_large = true;
    return 0;
  }
  body.append(data, bytes);
  return bytes;
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool safe_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](unsigned char c) { return c == '\r' || c == '\n' || c == 0; });
}

// Headers that carry credentials and so stay with the request's own origin.
bool is_credential_header(const std::string& name) {
  const std::string key = lower(name);
  return key == "authorization" || key == "cookie" || key == "proxy-authorization";
}

void validate(const Request& request) {
  if (request.method.empty() ||
      !std::all_of(request.method.begin(), request.method.end(), [](unsigned char c) { return std::isupper(c); })) {
    throw ValueError("HTTP method must be an upper-case word");
  }
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char) || !safe_header_value(value)) {
      throw ValueError("HTTP header \"" + name + "\" cannot be sent as given");
    }
  }
  if (!safe_header_value(request.bearer_token) ||
      request.bearer_token.find_first_of(" \t") != std::string::npos) {
    throw ValueError("The access token holds characters that cannot be sent");
  }
  if (!request.form.empty() && !request.multipart.empty()) throw ValueError("A request has one body");
  for (const MultipartPart& part : request.multipart) {
    if (part.is_file()) {
      std::ifstream probe(part.file, std::ios::binary);
      if (!probe) throw FileNotFoundError("Cannot read the file to upload: " + part.file.string());
    }
  }
}

std::string form_body(const Request& request) {
  std::string body;
  for (const auto& [name, value] : request.form) {
    if (!body.empty()) body += '&';
    body += url_encode(name) + "=" + url_encode(value);
  }
  return body;
}

// Error texts: the address without its query, never a token.
std::string clean_message(std::string text, const Request& request, const Hop& hop) {
  replace_all(text, request.bearer_token, "[token]");
  replace_all(text, hop.address.url, hop.address.display);
  replace_all(text, request.url, hop.address.display);
  if (const auto query = hop.address.url.find('?'); query != std::string::npos) {
    replace_all(text, hop.address.url.substr(query), "");
  }
  return text;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// Sends one hop and fills transfer.response; throws for every failure that has no HTTP reply.
void run_hop(const Request& request, const Hop& hop, Transfer& transfer, const std::optional<ExtraCa>& extra_ca) {
  std::unique_ptr<CURL, EasyDeleter> owned(curl_easy_init());
  if (!owned) throw TransportError("Cannot start an HTTP transfer (libcurl initialisation failed)");
  CURL* easy = owned.get();
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(easy, CURLOPT_URL, hop.address.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, with the rules above
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent().c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, std::max(1L, request.connect_timeout_s));
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  // This computer's own addresses never go through a proxy (the proxy's loopback is another host).
  if (is_loopback_host(hop.address.host)) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");

  if (extra_ca) {
    // The store libcurl fills from the system's bundle, plus these. Not cached: a cached store
    // would carry them into transfers made without the setting.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    if (tls_backend_is_openssl() &&
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca) == CURLE_OK) {
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &*extra_ca);
    } else {
      const std::string bundle = system_ca_bundle() + "\n" + extra_ca->pem;
      curl_blob blob{const_cast<char*>(bundle.data()), bundle.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  const auto add_header = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) throw TransportError("Cannot build the request headers (out of memory)");
    headers.release();
    headers.reset(grown);
  };
  if (hop.with_credentials && !request.bearer_token.empty()) add_header("Authorization: Bearer " + request.bearer_token);
  for (const auto& [name, value] : request.headers) {
    if (!hop.with_credentials && is_credential_header(name)) continue;
    // "Name;" is libcurl's way of sending a header with an empty value.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  if (request.range_from) curl_easy_setopt(easy, CURLOPT_RANGE, (std::to_string(*request.range_from) + "-").c_str());

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  const bool has_body = hop.with_body && (!request.form.empty() || !request.multipart.empty());
  if (hop.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (has_body && !request.multipart.empty()) {
    mime.reset(curl_mime_init(easy));
    for (const MultipartPart& part : request.multipart) {
      curl_mimepart* field = curl_mime_addpart(mime.get());
      curl_mime_name(field, part.name.c_str());
      if (part.is_file()) {
        // Opened and read while the body is sent, so a resend reads the file again.
        if (curl_mime_filedata(field, part.file.string().c_str()) != CURLE_OK) {
          throw FileNotFoundError("Cannot read the file to upload: " + part.file.string());
        }
        curl_mime_filename(field, (part.filename.empty() ? part.file.filename().string() : part.filename).c_str());
        curl_mime_type(field, part.content_type.empty() ? "application/octet-stream" : part.content_type.c_str());
      } else {
        curl_mime_data(field, part.value.data(), part.value.size());
      }
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime.get());
    if (hop.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (has_body || hop.method == "POST") {
    const std::string body = has_body ? form_body(request) : std::string();
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (hop.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  ProgressContext progress{&transfer, easy};
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &progress);

  // The multi interface, so that the stop flag and the stall clock are looked at every
  // POLL_INTERVAL_MS whatever the connection does.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) throw TransportError("Cannot start an HTTP transfer (libcurl initialisation failed)");
  curl_multi_add_handle(multi.get(), easy);
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), easy};

  CURLcode result = CURLE_OK;
  bool finished = false;
  while (true) {
    int running = 0;
    const CURLMcode multi_code = curl_multi_perform(multi.get(), &running);
    if (multi_code != CURLM_OK) {
      throw TransportError("Request to " + hop.address.display + " failed: " + curl_multi_strerror(multi_code));
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    curl_off_t down = 0, up = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
    if (transfer.stopped || transfer.stalled || transfer.must_end(easy, down, up)) break;
    curl_multi_poll(multi.get(), nullptr, 0, POLL_INTERVAL_MS, nullptr);
  }

  if (transfer.callback_error) std::rethrow_exception(transfer.callback_error);
  if (transfer.stopped) throw TransferStopped("Request to " + hop.address.display + " was stopped");
  if (transfer.stalled) {
    throw TransportError("Request to " + hop.address.display + " failed: nothing received or sent for " +
                         std::to_string(request.stall_timeout_s) + " s");
  }
  if (transfer.body_too_large) {
    throw TransportError("Request to " + hop.address.display + " failed: the reply is larger than " +
                         std::to_string(transfer.body_limit) + " bytes");
  }
  if (!finished) throw TransportError("Request to " + hop.address.display + " failed: the transfer did not finish");
  if (result != CURLE_OK) {
    const std::string reason = error_text[0] ? std::string(error_text) : curl_easy_strerror(result);
    throw TransportError("Request to " + hop.address.display + " failed: " +
                         clean_message(strip(reason), request, hop));
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = status;
  transfer.response.effective_url = hop.address.url;
  if (transfer.redirecting) {
    char* next = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next);
    transfer.response.effective_url = next ? next : "";
  }
}

Response run(const Request& request, const HeadersCallback* on_headers, const DataCallback* on_data, bool streamed) {
  global_init();
  validate(request);
  const Address origin = checked_address(request.url, nullptr);
  const std::optional<ExtraCa> extra_ca = load_extra_ca();

  Hop hop{request.method, origin, true, true};
  for (int redirects = 0;; ++redirects) {
    if (request.stop && request.stop->load()) throw TransferStopped("Request to " + hop.address.display + " was stopped");
    Transfer transfer;
    transfer.request = &request;
    transfer.on_headers = on_headers;
    transfer.on_data = on_data;
    transfer.streamed = streamed;
    transfer.may_redirect = request.follow_redirects && redirects < MAX_REDIRECTS;
    transfer.body_limit = request.max_body_bytes ? request.max_body_bytes : DEFAULT_MAX_BODY;
    run_hop(request, hop, transfer, extra_ca);

    if (!transfer.redirecting) {
      if (request.follow_redirects && redirects >= MAX_REDIRECTS && is_redirect(transfer.response.status)) {
        throw TransportError("Request to " + origin.display + " failed: more than " +
                             std::to_string(MAX_REDIRECTS) + " redirects");
      }
      if (streamed && !transfer.headers_delivered) transfer.deliver_headers();
      return std::move(transfer.response);
    }
    if (transfer.response.effective_url.empty()) {
      throw TransportError("Request to " + hop.address.display + " failed: a redirect to an invalid address");
    }
    Hop next;
    next.address = checked_address(transfer.response.effective_url, &hop.address);
    next.with_credentials = next.address.origin() == origin.origin();
    const long status = transfer.response.status;
    // As browsers do: 303 turns into GET, and so does a POST answered with 301 or 302.
    if ((status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST")) {
      next.method = "GET";
      next.with_body = false;
    } else {
      next.method = hop.method;
      next.with_body = hop.with_body;
    }
    hop = std::move(next);
  }
}

}  // namespace

std::string Response::header(std::string_view name) const {
  const auto found = headers.find(lower(std::string(name)));
  return found == headers.end() ? std::string() : found->second;
}

std::optional<std::uint64_t> Response::content_length() const {
  const std::string text = header("content-length");
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Response perform(const Request& request) { return run(request, nullptr, nullptr, false); }

Response perform_streamed(const Request& request, const HeadersCallback& on_headers, const DataCallback& on_data) {
  return run(request, &on_headers, &on_data, true);
}

std::string user_agent() {
#if defined(__APPLE__)
  constexpr const char* platform = "macos";
#elif defined(_WIN32)
  constexpr const char* platform = "windows";
#else
  constexpr const char* platform = "linux";
#endif
  return std::string(APP_NAME) + "/" + app_version() + " (" + platform + ")";
}

std::string url_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  std::string name = lower(std::string(host));
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name == "localhost") return true;
  unsigned char bytes[16] = {};
  if (inet_pton(AF_INET, name.c_str(), bytes) == 1) return bytes[0] == 127;
  if (inet_pton(AF_INET6, name.c_str(), bytes) == 1) {
    static const unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, loopback6, 16) == 0) return true;
    return std::memcmp(bytes, mapped_prefix, 12) == 0 && bytes[12] == 127;
  }
  return false;
}

}  // namespace ldv::net
