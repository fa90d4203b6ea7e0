// Sign-in, refresh and sign-out against the local site double on 127.0.0.1. The browser is played
// by the test: the sign-in address the manager would open is recorded, and the test walks the
// site's sign-in page over HTTP and follows its redirect to the loopback callback.
#include "desktop_app/services/auth_manager.h"

#include <QCoreApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <httplib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_app/services/site/http_client.h"
#include "tests/support/site_double/site_double.h"

namespace ldv::services {
namespace {

constexpr const char* SERVICE = "ldv-test.invalid";

struct Address {
  std::string host;
  int port = 0;
  std::string path_and_query;
};

Address split(const std::string& url) {
  static const std::regex pattern(R"(^http://([^/:]+):([0-9]+)(/.*)?$)");
  std::smatch m;
  if (!std::regex_match(url, m, pattern)) {
    ADD_FAILURE() << "not a plain http address: " << url;
    return {};
  }
  return {m[1].str(), std::stoi(m[2].str()), m[3].matched ? m[3].str() : "/"};
}

// GET as a browser would; nothing when no server answers.
std::optional<int> browse(const std::string& url, const httplib::Headers& headers = {}) {
  const Address a = split(url);
  httplib::Client client(a.host, a.port);
  client.set_connection_timeout(5);
  const auto res = client.Get(a.path_and_query.c_str(), headers);
  if (!res) return std::nullopt;
  return res->status;
}

std::string html_unescape(std::string text) {
  const std::pair<const char*, const char*> entities[] = {
      {"&quot;", "\""}, {"&#39;", "'"}, {"&#x27;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : entities) {
    for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
      text.replace(at, std::strlen(entity), plain);
    }
  }
  return text;
}

std::string with_param(const std::string& url, const std::string& name, const std::string& value) {
  const std::regex param("([?&])" + name + "=[^&]*");
  return std::regex_replace(url, param, "$1" + name + "=" + value);
}

class AuthManagerTest : public testing::Test {
 protected:
  QTemporaryDir dir;
  std::unique_ptr<site_double::SiteDouble> site;
  MemoryCredentialStore keyring;  // the copies handed to token stores share its entries
  std::vector<std::string> opened;

  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    site_double::SiteOptions options;
    options.data_dir = dir.filePath("site").toStdString();
    std::filesystem::create_directories(options.data_dir);
    site = std::make_unique<site_double::SiteDouble>(options);
    site->start();
  }

  LdvConfig config() const { return LdvConfig{"local", site->base_url()}; }

  std::unique_ptr<AuthManager> make_manager(const StoredTokens& initial = {}) {
    QSettings settings(dir.filePath("settings.ini"), QSettings::IniFormat);
    auto store = make_token_store(std::make_unique<MemoryCredentialStore>(keyring), settings, SERVICE,
                                  site->base_url());
    if (initial.is_authenticated()) store->save(initial);
    auto manager = std::make_unique<AuthManager>(config(), nullptr, std::move(store));
    manager->set_browser_opener([this](const std::string& url) {
      opened.push_back(url);
      return true;
    });
    return manager;
  }

  StoredTokens signed_in(const std::string& username) {
    const auto [access, refresh] = site->issue_tokens(username);
    return StoredTokens{access, refresh, username, site->base_url()};
  }

  std::string in_keyring(const char* account) { return keyring.read(SERVICE, account).value_or("<none>"); }

  // The user signs in on the site's page; returns where the site sends the browser (the loopback
  // callback with the tokens), without going there.
  std::string sign_in_on_site(const std::string& sign_in_url, const std::string& username) {
    EXPECT_EQ(sign_in_url.rfind(site->base_url() + "/", 0), 0u) << sign_in_url;
    httplib::Client client("127.0.0.1", site->port());
    const auto page = client.Get(split(sign_in_url).path_and_query.c_str());
    if (!page || page->status != 200) {
      ADD_FAILURE() << "sign-in page: " << (page ? page->status : -1);
      return {};
    }
    static const std::regex next_field(R"re(name="next" value="([^"]*)")re");
    std::smatch m;
    if (!std::regex_search(page->body, m, next_field)) {
      ADD_FAILURE() << "no next field in: " << page->body;
      return {};
    }
    const auto posted = client.Post("/auth/login", httplib::Params{{"username", username}, {"next", html_unescape(m[1])}});
    if (!posted || posted->status != 302) {
      ADD_FAILURE() << "sign-in form: " << (posted ? posted->status : -1);
      return {};
    }
    return posted->get_header_value("Location");
  }

  // Whether the site takes the token as a signed-in user's.
  bool site_accepts(const std::string& access_token) {
    httplib::Client client("127.0.0.1", site->port());
    const auto res = client.Get("/account/projects/", {{"Authorization", "Bearer " + access_token}});
    return res && res->body.find("Signed in as") != std::string::npos;
  }

  int refresh_status_of(const std::string& refresh_token) {
    httplib::Client client("127.0.0.1", site->port());
    const auto res = client.Post("/auth/refresh/", httplib::Params{{"refresh_token", refresh_token}});
    return res ? res->status : -1;
  }
};

TEST_F(AuthManagerTest, SignsInThroughTheBrowserAndTheLoopbackCallback) {
  const auto manager = make_manager();
  EXPECT_FALSE(manager->is_authenticated());
  QSignalSpy logged_in(manager.get(), &AuthManager::logged_in);
  QSignalSpy failed(manager.get(), &AuthManager::login_failed);

  manager->login();
  ASSERT_TRUE(manager->login_pending());
  ASSERT_EQ(opened.size(), 1u);
  const std::string callback = manager->pending_callback_url_for_testing();
  EXPECT_TRUE(std::regex_match(callback, std::regex(R"(http://127\.0\.0\.1:[0-9]+/callback\?state=[A-Za-z0-9_-]{43})")))
      << callback;
  EXPECT_EQ(opened[0], site->base_url() + "/auth/login?next=" + net::url_encode(callback));
  manager->login();
  EXPECT_EQ(opened.size(), 1u) << "a pending sign-in is not started again";
  EXPECT_EQ(manager->pending_callback_url_for_testing(), callback);

  const std::string redirect = sign_in_on_site(opened[0], "alice");
  ASSERT_EQ(redirect.rfind(callback + "&", 0), 0u) << "the site sends the browser to the callback";
  EXPECT_EQ(browse(redirect), 200);
  ASSERT_TRUE(logged_in.wait(5000));
  EXPECT_EQ(logged_in.at(0).at(0).toString(), "alice");
  EXPECT_EQ(failed.count(), 0);
  EXPECT_FALSE(manager->login_pending());
  EXPECT_TRUE(manager->is_authenticated());
  EXPECT_EQ(manager->username(), "alice");
  EXPECT_TRUE(site_accepts(manager->access_token()));
  EXPECT_EQ(in_keyring("access_token"), manager->access_token());
  EXPECT_EQ(in_keyring("refresh_token"), manager->refresh_token());
  EXPECT_EQ(in_keyring("username"), "alice");
  EXPECT_EQ(in_keyring("site"), site->base_url());

  // The callback server is gone once the sign-in is over.
  EXPECT_FALSE(browse(redirect).has_value());

  // Replayed into the next sign-in, the old callback is refused for its state.
  manager->login();
  ASSERT_TRUE(manager->login_pending());
  const Address next_server = split(manager->pending_callback_url_for_testing());
  const Address old = split(redirect);
  EXPECT_EQ(browse("http://127.0.0.1:" + std::to_string(next_server.port) + old.path_and_query), 400);
  QTest::qWait(3 * AuthManager::LOGIN_POLL_MS);
  EXPECT_TRUE(manager->login_pending());
  EXPECT_EQ(logged_in.count(), 1);
  EXPECT_EQ(manager->username(), "alice");
}

TEST_F(AuthManagerTest, ForgedCallbacksLeaveTheSignInPending) {
  const auto manager = make_manager();
  QSignalSpy logged_in(manager.get(), &AuthManager::logged_in);
  manager->login();
  ASSERT_EQ(opened.size(), 1u);
  const std::string redirect = sign_in_on_site(opened[0], "bob");
  ASSERT_FALSE(redirect.empty());

  EXPECT_EQ(browse(with_param(redirect, "state", new_login_state())), 400);
  EXPECT_EQ(browse(with_param(redirect, "access_token", "")), 400);
  EXPECT_EQ(browse(redirect, {{"Origin", "https://evil.example"}}), 400);
  EXPECT_EQ(browse(redirect, {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}), 400);
  QTest::qWait(3 * AuthManager::LOGIN_POLL_MS);
  EXPECT_TRUE(manager->login_pending());
  EXPECT_EQ(logged_in.count(), 0);
  EXPECT_FALSE(manager->is_authenticated());

  EXPECT_EQ(browse(redirect), 200);
  ASSERT_TRUE(logged_in.wait(5000));
  EXPECT_EQ(manager->username(), "bob");
}

TEST_F(AuthManagerTest, SignInTimesOutAndCanBeStartedAgain) {
  const auto manager = make_manager();
  // Each 250 ms tick counts as 100 s: the 300 s limit is reached on the third tick.
  manager->set_poll_step_ms_for_testing(100000);
  QSignalSpy failed(manager.get(), &AuthManager::login_failed);
  manager->login();
  const std::string callback = manager->pending_callback_url_for_testing();
  ASSERT_TRUE(failed.wait(5000));
  EXPECT_EQ(failed.at(0).at(0).toString(), "Login timed out. Please try again.");
  EXPECT_FALSE(manager->login_pending());
  EXPECT_FALSE(browse(callback + "&access_token=late").has_value()) << "the server is stopped";

  manager->login();
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_TRUE(manager->login_pending());
}

TEST_F(AuthManagerTest, ACallbackServerThatCannotStartFailsTheSignIn) {
  const auto manager = make_manager();
  manager->set_callback_bind_host_for_testing("192.0.2.1");  // an address this host does not have
  QSignalSpy failed(manager.get(), &AuthManager::login_failed);
  manager->login();
  ASSERT_EQ(failed.count(), 1);
  EXPECT_EQ(failed.at(0).at(0).toString(), "Could not start local callback server: Cannot assign requested address");
  EXPECT_FALSE(manager->login_pending());
  EXPECT_TRUE(opened.empty()) << "no browser for a sign-in that cannot complete";
}

TEST_F(AuthManagerTest, TokensOfAnotherSiteCountAsSignedOut) {
  StoredTokens foreign = signed_in("alice");
  foreign.site_base_url = "https://other-site.example";
  EXPECT_FALSE(make_manager(foreign)->is_authenticated());
  const auto manager = make_manager(signed_in("alice"));
  EXPECT_TRUE(manager->is_authenticated());
  EXPECT_EQ(manager->username(), "alice");
}

TEST_F(AuthManagerTest, AnExpiredAccessTokenIsRefreshedOnce) {
  site->set_access_token_lifetime(std::chrono::seconds(0));
  const StoredTokens old = signed_in("alice");
  site->set_access_token_lifetime(std::chrono::seconds(3600));
  const auto manager = make_manager(old);
  ASSERT_FALSE(site_accepts(manager->access_token()));

  EXPECT_TRUE(manager->refresh());
  EXPECT_EQ(site->count_requests("POST", "/auth/refresh/"), 1);
  EXPECT_NE(manager->access_token(), old.access_token);
  EXPECT_TRUE(site_accepts(manager->access_token()));
  EXPECT_EQ(manager->username(), "alice");
  EXPECT_NE(manager->refresh_token(), old.refresh_token) << "the site rotates refresh tokens";
  EXPECT_EQ(in_keyring("access_token"), manager->access_token());
  EXPECT_EQ(in_keyring("refresh_token"), manager->refresh_token());
  EXPECT_EQ(in_keyring("site"), site->base_url());
}

TEST_F(AuthManagerTest, TwoThreadsRefreshingTogetherShareOneRequest) {
  // A front that holds each refresh for a moment, so that both callers are surely inside refresh()
  // while the first request is under way.
  httplib::Server front;
  front.Post("/auth/refresh/", [this](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    httplib::Client upstream("127.0.0.1", site->port());
    const auto answer = upstream.Post("/auth/refresh/", req.body, "application/x-www-form-urlencoded");
    res.status = answer ? answer->status : 502;
    if (answer) res.set_content(answer->body, "application/json");
  });
  const int front_port = front.bind_to_any_port("127.0.0.1");
  ASSERT_GT(front_port, 0);
  std::thread serving([&] { front.listen_after_bind(); });

  QSettings settings(dir.filePath("settings.ini"), QSettings::IniFormat);
  const std::string front_url = "http://127.0.0.1:" + std::to_string(front_port);
  auto store = make_token_store(std::make_unique<MemoryCredentialStore>(keyring), settings, SERVICE, front_url);
  StoredTokens tokens = signed_in("alice");
  tokens.site_base_url = front_url;
  store->save(tokens);
  AuthManager manager(LdvConfig{"local", front_url}, nullptr, std::move(store));

  std::latch start(2);
  std::atomic<int> good{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      start.arrive_and_wait();
      if (manager.refresh()) ++good;
    });
  }
  for (std::thread& t : callers) t.join();
  front.stop();
  serving.join();

  EXPECT_EQ(good.load(), 2);
  EXPECT_EQ(site->count_requests("POST", "/auth/refresh/"), 1);
  EXPECT_NE(manager.access_token(), tokens.access_token);
  EXPECT_TRUE(site_accepts(manager.access_token()));
}

TEST_F(AuthManagerTest, ADeadRefreshTokenEndsTheSessionFromAWorkerThread) {
  StoredTokens tokens = signed_in("alice");
  ASSERT_EQ(refresh_status_of(tokens.refresh_token), 200);  // used once: the old one is dead now
  const auto manager = make_manager(tokens);
  QSignalSpy expired(manager.get(), &AuthManager::session_expired);
  QObject gui_side;
  QThread* delivered_on = nullptr;
  QObject::connect(manager.get(), &AuthManager::session_expired, &gui_side,
                   [&] { delivered_on = QThread::currentThread(); });

  std::optional<bool> result;
  std::thread worker([&] { result = manager->refresh(); });
  worker.join();
  EXPECT_EQ(result, false);
  EXPECT_FALSE(manager->is_authenticated());
  EXPECT_EQ(manager->refresh_token(), "");
  EXPECT_EQ(in_keyring("access_token"), "<none>");
  EXPECT_EQ(in_keyring("refresh_token"), "<none>");
  EXPECT_EQ(expired.count(), 1);
  EXPECT_EQ(delivered_on, nullptr) << "queued to the GUI thread, not run on the worker";
  QTRY_VERIFY_WITH_TIMEOUT(delivered_on != nullptr, 5000);
  EXPECT_EQ(delivered_on, QCoreApplication::instance()->thread());
  EXPECT_FALSE(manager->refresh()) << "nothing left to refresh with";
}

TEST_F(AuthManagerTest, RefreshFailuresOtherThanA401KeepTheSession) {
  const StoredTokens tokens = signed_in("alice");
  const auto manager = make_manager(tokens);
  QSignalSpy expired(manager.get(), &AuthManager::session_expired);
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {"server error", 500, R"({"error": "boom"})", "application/json"},
      {"forbidden", 403, "{}", "application/json"},
      {"not JSON", 200, "<html>maintenance</html>", "text/html"},
      {"not an object", 200, R"(["access_token"])", "application/json"},
      {"empty access token", 200, R"({"access_token": ""})", "application/json"},
      {"access token not a text", 200, R"({"access_token": 42})", "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site->force_next("POST", "/auth/refresh/", c.status, c.body, c.content_type);
    EXPECT_FALSE(manager->refresh());
    EXPECT_EQ(manager->access_token(), tokens.access_token);
    EXPECT_EQ(manager->refresh_token(), tokens.refresh_token);
    EXPECT_EQ(in_keyring("access_token"), tokens.access_token);
  }
  EXPECT_EQ(expired.count(), 0);

  // A reply without a new refresh token keeps the old one.
  site->force_next("POST", "/auth/refresh/", 200, R"({"access_token": "fresh-access"})");
  EXPECT_TRUE(manager->refresh());
  EXPECT_EQ(manager->access_token(), "fresh-access");
  EXPECT_EQ(manager->refresh_token(), tokens.refresh_token);
  EXPECT_EQ(in_keyring("access_token"), "fresh-access");
  EXPECT_EQ(manager->username(), "alice");

  // An unreachable site is a failure, not an ended session.
  site->stop();
  EXPECT_FALSE(manager->refresh());
  EXPECT_TRUE(manager->is_authenticated());
  EXPECT_EQ(expired.count(), 0);
}

TEST_F(AuthManagerTest, WithoutARefreshTokenNothingIsAsked) {
  StoredTokens tokens = signed_in("alice");
  tokens.refresh_token.clear();
  const auto manager = make_manager(tokens);
  EXPECT_FALSE(manager->refresh());
  EXPECT_EQ(site->count_requests("POST", "/auth/refresh/"), 0);
  EXPECT_TRUE(manager->is_authenticated());
}

TEST_F(AuthManagerTest, SignOutRevokesAtTheSiteAndClearsEverything) {
  const StoredTokens tokens = signed_in("alice");
  const auto manager = make_manager(tokens);
  QSignalSpy logged_out(manager.get(), &AuthManager::logged_out);
  manager->logout();
  EXPECT_EQ(logged_out.count(), 1);
  EXPECT_EQ(site->count_requests("POST", "/auth/desktop/revoke/"), 1);
  EXPECT_EQ(refresh_status_of(tokens.refresh_token), 401) << "the site no longer honours the refresh token";
  EXPECT_FALSE(manager->is_authenticated());
  EXPECT_EQ(manager->username(), "");
  for (const char* account : {"access_token", "refresh_token", "username", "site"}) {
    EXPECT_EQ(in_keyring(account), "<none>") << account;
  }
}

TEST_F(AuthManagerTest, SignOutWhileTheSiteIsDownStillSignsOut) {
  const StoredTokens tokens = signed_in("alice");
  const auto manager = make_manager(tokens);
  QSignalSpy logged_out(manager.get(), &AuthManager::logged_out);
  site->stop();
  testing::internal::CaptureStderr();
  manager->logout();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged_out.count(), 1);
  EXPECT_FALSE(manager->is_authenticated());
  EXPECT_EQ(in_keyring("access_token"), "<none>");
  EXPECT_NE(log.find("Revoking"), std::string::npos) << log;
  EXPECT_EQ(log.find(tokens.refresh_token), std::string::npos) << log;
  EXPECT_EQ(log.find(tokens.access_token), std::string::npos) << log;
}

}  // namespace
}  // namespace ldv::services
