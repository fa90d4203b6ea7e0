#pragma once
// Test suites that need an X display derive from XvfbTest: one private Xvfb per suite, with
// DISPLAY pointing at it while the suite runs (and restored afterwards). Waiting helpers poll
// with a bound instead of sleeping.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/game_input/xvfb_server.h"

namespace ldv::testing {

// Polls `done` every few milliseconds until it holds or `limit` passes; tells which.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Sets (or, with nullopt, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

class XvfbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<XvfbServer>();
    display_env_ = std::make_unique<ScopedEnv>("DISPLAY", server_->display());
  }
  static void TearDownTestSuite() {
    display_env_.reset();
    server_.reset();
  }
  static const std::string& display() { return server_->display(); }

 private:
  inline static std::unique_ptr<XvfbServer> server_;
  inline static std::unique_ptr<ScopedEnv> display_env_;
};

}  // namespace ldv::testing
