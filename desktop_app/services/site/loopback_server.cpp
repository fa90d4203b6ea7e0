#include "desktop_app/services/site/loopback_server.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iostream>
#include <system_error>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "desktop_app/services/site/http_client.h"

namespace ldv::services {
namespace {

constexpr const char* THREAD_NAME = "ldv-auth-loopback";
constexpr const char* SERVER_HEADER = "LDV-Auth/2.0";
constexpr const char* HTML_TYPE = "text/html; charset=utf-8";
// A browser may open spare connections it never sends on (pre-connects); a few workers keep such
// an idle socket from holding up the real callback until the read time-out.
constexpr std::size_t WORKER_COUNT = 3;

void name_this_thread() {
  // Linux keeps at most 15 bytes of a thread name; longer names are refused, so cut it.
  std::string name(THREAD_NAME);
  name.resize(std::min<std::size_t>(name.size(), 15));
  pthread_setname_np(pthread_self(), name.c_str());
}

void warn(const std::string& message) { std::cerr << "[ldv.auth] WARNING: " << message << std::endl; }

std::string trimmed_lower(std::string text) {
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
  text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Header values chosen by whoever sent the request go into the log: printable ASCII only, short.
std::string printable(const std::string& text) {
  std::string out;
  for (const char c : text.substr(0, 200)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

// httplib's worker pool, with named threads.
class NamedThreadPool final : public httplib::TaskQueue {
 public:
  explicit NamedThreadPool(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
  }
  ~NamedThreadPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(fn));
    }
    cond_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cond_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void run() {
    name_this_thread();
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cond_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, nothing left
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
};

std::string base64url_no_padding(const unsigned char* data, std::size_t size) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((size * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  if (size - i == 1) {
    const unsigned v = data[i] << 16;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
  } else if (size - i == 2) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

struct LoopbackServer::Impl {
  std::string expected_state;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> thread_done{false};
  std::mutex stop_mutex;
  bool stopped = false;

  std::mutex slot_mutex;
  std::optional<CallbackTokens> slot;

  void answer_page(httplib::Response& res, int status, const std::string& page) {
    res.status = status;
    res.set_content(page, HTML_TYPE);
  }

  void handle_get(const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/callback" && req.path != "/") {
      res.status = 404;
      return;
    }
    if (req.has_header("Origin")) {
      const std::string origin = trimmed_lower(req.get_header_value("Origin"));
      if (!origin.empty() && origin != "null") {
        warn("Rejecting loopback callback from origin " + printable(origin));
        answer_page(res, 400, callback_failure_page());
        return;
      }
    }
    if (req.has_header("Sec-Fetch-Site") && req.has_header("Sec-Fetch-Mode")) {
      const std::string site = trimmed_lower(req.get_header_value("Sec-Fetch-Site"));
      const std::string mode = trimmed_lower(req.get_header_value("Sec-Fetch-Mode"));
      if (site != "none" && site != "same-origin" && mode != "navigate") {
        warn("Rejecting cross-site loopback callback that is not a top-level navigation (Sec-Fetch-Site " +
             printable(site) + ", Sec-Fetch-Mode " + printable(mode) + ")");
        answer_page(res, 400, callback_failure_page());
        return;
      }
    }
    const auto param = [&req](const char* name) { return req.get_param_value(name); };  // first value or ""
    const std::string state = param("state");
    if (expected_state.empty() || !constant_time_equal(expected_state, state)) {
      warn("Rejecting loopback callback with mismatched state");
      answer_page(res, 400, callback_failure_page());
      return;
    }
    CallbackTokens tokens{param("access_token"), param("refresh_token"), param("username")};
    if (tokens.access_token.empty()) {
      answer_page(res, 400, callback_failure_page());
      return;
    }
    {
      std::lock_guard lock(slot_mutex);
      slot = std::move(tokens);
    }
    answer_page(res, 200, callback_success_page());
  }
};

LoopbackServer::LoopbackServer(std::string expected_state)
    : LoopbackServer(std::move(expected_state), "127.0.0.1") {}

LoopbackServer::LoopbackServer(std::string expected_state, const std::string& bind_host)
    : impl_(std::make_unique<Impl>()) {
  impl_->expected_state = std::move(expected_state);
  httplib::Server& server = impl_->server;
  // The pages must not be kept, framed, or leak the callback address (tokens in its query).
  server.set_default_headers({{"Server", SERVER_HEADER},
                              {"Cache-Control", "no-store"},
                              {"Referrer-Policy", "no-referrer"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'"}});
  server.set_keep_alive_max_count(1);
  server.set_read_timeout(std::chrono::seconds(5));
  server.set_write_timeout(std::chrono::seconds(5));
  server.set_payload_max_length(64 * 1024);
  server.new_task_queue = [] { return new NamedThreadPool(WORKER_COUNT); };
  Impl* impl = impl_.get();
  // Every GET is answered here, before httplib's own routing; other methods fall through to
  // routing (which reads and discards a body) and end in the error handler below.
  server.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET") return httplib::Server::HandlerResponse::Unhandled;
    impl->handle_get(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // httplib answers 404 (no route), 400 (a method it does not route or know) or 413 on its own;
  // only GET is served, so anything else is "not implemented".
  server.set_error_handler(httplib::Server::Handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET") return;
    res.status = 501;
    res.body.clear();
  }));

  errno = 0;
  const int port = server.bind_to_any_port(bind_host);
  const int bind_errno = errno;
  if (port <= 0) {
    throw RuntimeError(bind_errno != 0 ? std::system_category().message(bind_errno)
                                       : "could not listen on " + bind_host);
  }
  impl_->port = port;
  impl_->thread = std::thread([impl] {
    name_this_thread();
    impl->server.listen_after_bind();
    impl->thread_done = true;
  });
  // stop() only takes effect once the accept loop runs.
  while (!server.is_running() && !impl_->thread_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() { stop(); }

int LoopbackServer::port() const { return impl_->port; }

std::string LoopbackServer::callback_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/callback?state=" + net::url_encode(impl_->expected_state);
}

std::optional<CallbackTokens> LoopbackServer::take_tokens() {
  std::lock_guard lock(impl_->slot_mutex);
  std::optional<CallbackTokens> tokens = std::move(impl_->slot);
  impl_->slot.reset();
  return tokens;
}

void LoopbackServer::stop() {
  std::lock_guard lock(impl_->stop_mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string callback_success_page() {
  return R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Signed in</title>
<style>
html, body { height: 100%; margin: 0; }
body { background: #0B1023; color: #F4F7FB; font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; display: flex; align-items: center; justify-content: center; }
.card { background: #11172A; border: 1px solid #2B3757; border-radius: 12px; padding: 32px 40px; text-align: center; }
h1 { color: #36E2CF; font-size: 20px; margin: 0 0 12px 0; }
p { color: #A8A9C7; margin: 0; }
</style>
</head>
<body>
<div class="card">
<h1>Signed in successfully</h1>
<p>You can close this tab and return to Ludovane.</p>
</div>
</body>
</html>
)";
}

std::string callback_failure_page() {
  return R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Login failed</title>
<style>
body { background: #0B1023; color: #F4F7FB; font-family: sans-serif; padding: 40px; margin: 0; }
h1 { color: #FF9EB3; }
</style>
</head>
<body>
<h1>Login failed</h1>
<p>The desktop application did not receive a valid token. You can close this tab and try again.</p>
</body>
</html>
)";
}

std::string new_login_state() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw RuntimeError("The system's secure random source is not available");
  }
  std::string state = base64url_no_padding(bytes.data(), bytes.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return state;
}

bool constant_time_equal(const std::string& a, const std::string& b) {
  // The length of the expected state is public (always 43), only its content is secret.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ldv::services
