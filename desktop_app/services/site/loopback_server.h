#pragma once
// The sign-in callback server: HTTP on 127.0.0.1, a port the system chooses, its own thread
// ("ldv-auth-loopback"), no request log. It accepts exactly one kind of request: a top-level
// GET /callback (or /) navigation carrying the expected state and a non-empty access token.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ldv::services {

struct CallbackTokens {
  std::string access_token;
  std::string refresh_token;
  std::string username;
};

class LoopbackServer {
 public:
  // Binds and starts serving; RuntimeError carrying the system's reason when it cannot bind.
  explicit LoopbackServer(std::string expected_state);
  // Tests: bind another address (one this host does not have makes the bind fail for real).
  LoopbackServer(std::string expected_state, const std::string& bind_host);
  ~LoopbackServer();  // stops and joins
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const;
  // "http://127.0.0.1:{port}/callback?state={state}"
  std::string callback_url() const;
  // The last accepted tokens, taken out of the hand-off slot (nothing when none arrived).
  std::optional<CallbackTokens> take_tokens();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The two pages the browser shows.
std::string callback_success_page();
std::string callback_failure_page();
// 32 bytes from the system's CSPRNG as URL-safe Base64 without padding (43 characters).
std::string new_login_state();
// Equal texts, in time that does not depend on where they differ.
bool constant_time_equal(const std::string& a, const std::string& b);

}  // namespace ldv::services
