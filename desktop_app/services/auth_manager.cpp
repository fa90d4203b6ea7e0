#include "desktop_app/services/auth_manager.h"

#include <QByteArray>
#include <QDesktopServices>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <thread>
#include <utility>

#include "desktop_app/services/site/http_client.h"

namespace ldv::services {
namespace {

void warn(const std::string& message) { std::cerr << "[ldv.auth] WARNING: " << message << std::endl; }

bool open_in_system_browser(const std::string& url) {
  return QDesktopServices::openUrl(QUrl::fromEncoded(QByteArray::fromStdString(url), QUrl::StrictMode));
}

// The transfer's own time-outs bound connecting and each stall; this bounds the whole request,
// for calls made while the user waits (sign-out on the GUI thread).
net::Response perform_within(net::Request request, std::chrono::seconds total) {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done_cv.wait_for(lock, total, [&] { return done; })) stop = true;
  });
  struct Finish {
    std::mutex& mutex;
    std::condition_variable& cv;
    bool& done;
    std::thread& watchdog;
    ~Finish() {
      {
        std::lock_guard lock(mutex);
        done = true;
      }
      cv.notify_all();
      watchdog.join();
    }
  } finish{mutex, done_cv, done, watchdog};
  request.stop = &stop;
  return net::perform(request);
}

// A form POST that carries a refresh token: never re-sent to wherever a redirect points.
net::Request token_post(const LdvConfig& config, const char* path, const std::string& refresh_token, long timeout_s) {
  net::Request request;
  request.method = "POST";
  request.url = config.url(path);
  request.form = {{"refresh_token", refresh_token}};
  request.connect_timeout_s = timeout_s;
  request.stall_timeout_s = timeout_s;
  request.follow_redirects = false;
  request.headers = {{"Accept", "application/json"}};
  return request;
}

bool same_session(const StoredTokens& a, const StoredTokens& b) {
  return a.access_token == b.access_token && a.refresh_token == b.refresh_token;
}

}  // namespace

AuthManager::AuthManager(LdvConfig config, QObject* parent, std::unique_ptr<TokenStore> store)
    : QObject(parent), config_(std::move(config)), store_(std::move(store)), open_browser_(open_in_system_browser) {
  if (!store_) store_ = get_token_store();
  StoredTokens loaded;
  try {
    loaded = store_->load();
  } catch (const std::exception& e) {
    warn(std::string("Could not read the saved sign-in (") + e.what() + "); signed out.");
  }
  if (!loaded.is_authenticated()) {
    loaded = {};
  } else if (loaded.site_base_url != config_.site_base_url) {
    // Tokens are only ever sent to the site that issued them.
    warn("The saved sign-in belongs to another site; signed out.");
    loaded = {};
  }
  tokens_ = std::move(loaded);
  poll_timer_.setInterval(LOGIN_POLL_MS);
  connect(&poll_timer_, &QTimer::timeout, this, &AuthManager::poll_login);
}

AuthManager::AuthManager(QObject* parent) : AuthManager(load_ldv_config(), parent) {}

AuthManager::~AuthManager() { stop_pending_login(); }

StoredTokens AuthManager::snapshot() const {
  std::shared_lock lock(tokens_mutex_);
  return tokens_;
}

bool AuthManager::is_authenticated() const { return snapshot().is_authenticated(); }
std::string AuthManager::access_token() const { return snapshot().access_token; }
std::string AuthManager::refresh_token() const { return snapshot().refresh_token; }
std::string AuthManager::username() const { return snapshot().username; }
bool AuthManager::login_pending() const { return server_ != nullptr; }

void AuthManager::set_browser_opener(std::function<bool(const std::string&)> opener) {
  open_browser_ = opener ? std::move(opener) : open_in_system_browser;
}

void AuthManager::set_poll_step_ms_for_testing(int step_ms) { poll_step_ms_ = step_ms; }

void AuthManager::set_callback_bind_host_for_testing(std::string host) { bind_host_ = std::move(host); }

std::string AuthManager::pending_callback_url_for_testing() const {
  return server_ ? server_->callback_url() : std::string();
}

// ---- sign-in ----

void AuthManager::login() {
  if (server_) return;  // a sign-in is pending
  try {
    server_ = std::make_unique<LoopbackServer>(new_login_state(), bind_host_);
  } catch (const std::exception& e) {
    server_.reset();
    emit login_failed(QStringLiteral("Could not start local callback server: ") + QString::fromStdString(e.what()));
    return;
  }
  const std::string address = config_.site_base_url + "/auth/login?next=" + net::url_encode(server_->callback_url());
  if (!open_browser_(address)) {
    // The user may still open the site by hand; the wait goes on until the time-out.
    warn("Could not open the system browser for signing in.");
  }
  elapsed_ms_ = 0;
  poll_timer_.start();
}

void AuthManager::poll_login() {
  if (!server_) {
    poll_timer_.stop();
    return;
  }
  if (std::optional<CallbackTokens> tokens = server_->take_tokens()) {
    finish_login(*tokens);
    return;
  }
  elapsed_ms_ += poll_step_ms_;
  if (elapsed_ms_ >= LOGIN_TIMEOUT_SECONDS * 1000) {
    stop_pending_login();
    emit login_failed(QStringLiteral("Login timed out. Please try again."));
  }
}

void AuthManager::stop_pending_login() {
  poll_timer_.stop();
  if (server_) {
    server_->stop();
    server_.reset();  // the expected state goes with it
  }
}

void AuthManager::finish_login(const CallbackTokens& tokens) {
  stop_pending_login();
  StoredTokens next{tokens.access_token, tokens.refresh_token, tokens.username, config_.site_base_url};
  replace_session(next, nullptr);
  emit logged_in(QString::fromStdString(tokens.username));
}

// ---- session ----

bool AuthManager::replace_session(const StoredTokens& next, const StoredTokens* expected) {
  std::lock_guard session_lock(session_mutex_);
  {
    std::unique_lock lock(tokens_mutex_);
    if (expected && !same_session(tokens_, *expected)) return false;
    tokens_ = next;
  }
  if (!next.is_authenticated()) {
    store_->clear();
    return true;
  }
  try {
    store_->save(next);
  } catch (const std::exception& e) {
    warn(std::string("Could not save the sign-in (") + e.what() + "); it lasts until the application closes.");
  }
  return true;
}

void AuthManager::clear_session() { replace_session({}, nullptr); }

bool AuthManager::refresh() {
  const StoredTokens on_entry = snapshot();
  if (on_entry.refresh_token.empty()) return false;
  std::lock_guard refresh_lock(refresh_mutex_);
  const StoredTokens current = snapshot();
  // Someone else refreshed while this caller waited for the lock.
  if (!current.access_token.empty() && current.access_token != on_entry.access_token) return true;
  if (current.refresh_token.empty()) return false;

  net::Response response;
  try {
    response = net::perform(token_post(config_, "/auth/refresh/", current.refresh_token, REFRESH_TIMEOUT_S));
  } catch (const std::exception& e) {
    warn(std::string("Token refresh failed: ") + e.what());
    return false;
  }
  if (response.status == 401) {
    if (!replace_session({}, &current)) return is_authenticated();  // a new session took over meanwhile
    emit session_expired();
    return false;
  }
  if (response.status != 200) {
    warn("Token refresh failed with HTTP status " + std::to_string(response.status));
    return false;
  }
  const nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    warn("Token refresh answered with a body that is not a JSON object");
    return false;
  }
  const auto text = [&body](const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string access = text("access_token");
  if (access.empty()) return false;
  std::string refresh = text("refresh_token");
  if (refresh.empty()) refresh = current.refresh_token;
  if (!replace_session({access, refresh, current.username, current.site_base_url}, &current)) {
    return is_authenticated();
  }
  return true;
}

// ---- sign-out ----

void AuthManager::logout() {
  const StoredTokens current = snapshot();
  if (!current.refresh_token.empty()) {
    try {
      const net::Response response = perform_within(
          token_post(config_, "/auth/desktop/revoke/", current.refresh_token, REVOKE_TIMEOUT_S),
          std::chrono::seconds(REVOKE_TIMEOUT_S));
      if (response.status < 200 || response.status >= 300) {
        warn("Revoking the session at the site failed with HTTP status " + std::to_string(response.status));
      }
    } catch (const std::exception& e) {
      warn(std::string("Revoking the session at the site failed: ") + e.what());
    }
  }
  clear_session();
  emit logged_out();
}

}  // namespace ldv::services
