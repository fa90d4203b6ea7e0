#pragma once
// Sign-in state and the token provider of every site call. login/logout run on the GUI thread;
// refresh and access_token may be called from any thread.
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "desktop_app/services/site/loopback_server.h"
#include "desktop_app/services/site/site_api.h"
#include "desktop_app/services/site/site_config.h"
#include "desktop_app/services/token_store.h"

namespace ldv::services {

class AuthManager : public QObject, public TokenProvider {
  Q_OBJECT
 public:
  static constexpr int LOGIN_TIMEOUT_SECONDS = 300;
  static constexpr int LOGIN_POLL_MS = 250;
  static constexpr long REFRESH_TIMEOUT_S = 15;
  static constexpr long REVOKE_TIMEOUT_S = 5;

  // Without a store: get_token_store(). The browser opener defaults to QDesktopServices::openUrl.
  explicit AuthManager(LdvConfig config, QObject* parent = nullptr, std::unique_ptr<TokenStore> store = nullptr);
  // The site configuration from load_ldv_config().
  explicit AuthManager(QObject* parent = nullptr);
  ~AuthManager() override;

  const LdvConfig& config() const { return config_; }
  bool is_authenticated() const;
  std::string access_token() const override;
  std::string refresh_token() const;
  std::string username() const;
  bool login_pending() const;

  void login();
  void logout();
  bool refresh() override;

  // Tests: how the sign-in address is opened, and the poll's clock (elapsed ms per tick).
  void set_browser_opener(std::function<bool(const std::string& url)> opener);
  void set_poll_step_ms_for_testing(int step_ms);
  // Tests: the address the callback server binds (one this host lacks makes the start fail).
  void set_callback_bind_host_for_testing(std::string host);
  // The loopback callback address of the pending sign-in (tests only; never logged).
  std::string pending_callback_url_for_testing() const;

 signals:
  void logged_in(const QString& username);
  void logged_out();
  void login_failed(const QString& message);
  void session_expired();

 private:
  void poll_login();
  void finish_login(const CallbackTokens& tokens);
  void clear_session();
  // Replaces the session in memory and in the store as one step; with `expected`, only while the
  // session is still that one (a refresh that lost a race with sign-out or a new sign-in changes
  // nothing). False when it was not replaced.
  bool replace_session(const StoredTokens& next, const StoredTokens* expected);
  StoredTokens snapshot() const;
  void stop_pending_login();

  LdvConfig config_;
  std::unique_ptr<TokenStore> store_;
  mutable std::shared_mutex tokens_mutex_;
  StoredTokens tokens_;
  std::mutex refresh_mutex_;
  // Orders every change of the session with its write to the store, so that the store ends as
  // the memory does (a refresh saving while a sign-out clears must not bring tokens back).
  std::mutex session_mutex_;
  QTimer poll_timer_;
  std::unique_ptr<LoopbackServer> server_;
  int elapsed_ms_ = 0;
  int poll_step_ms_ = LOGIN_POLL_MS;
  std::string bind_host_ = "127.0.0.1";
  std::function<bool(const std::string&)> open_browser_;
};

}  // namespace ldv::services
