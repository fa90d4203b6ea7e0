// The sign-in callback server against real HTTP requests on 127.0.0.1: which callbacks hand tokens
// over, which are refused, what the browser is sent, and what ends up in the log.
#include "desktop_app/services/site/loopback_server.h"

#include <httplib.h>

#include <dirent.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"

namespace ldv::services {
namespace {

const std::string STATE = new_login_state();

std::string query(const std::string& state, const std::string& access, const std::string& refresh = "rt-1",
                  const std::string& user = "alice") {
  std::string q = "access_token=" + access + "&refresh_token=" + refresh + "&username=" + user;
  if (!state.empty()) q += "&state=" + state;
  return q;
}

struct ForgedCase {
  const char* name;
  std::string path;
  httplib::Headers headers;
  int status;
  bool hands_over;
};

class LoopbackServerTest : public testing::Test {
 protected:
  LoopbackServer server{STATE};
  httplib::Client client{"127.0.0.1", server.port()};

  void SetUp() override { client.set_connection_timeout(5); }
};

TEST_F(LoopbackServerTest, AcceptsOnlyATopLevelCallbackWithTheExpectedStateAndAToken) {
  const std::vector<ForgedCase> cases = {
      {"valid", "/callback?" + query(STATE, "at-1"), {}, 200, true},
      {"valid on /", "/?" + query(STATE, "at-1"), {}, 200, true},
      {"wrong state", "/callback?" + query(new_login_state(), "at-1"), {}, 400, false},
      {"state one character short", "/callback?" + query(STATE.substr(0, 42), "at-1"), {}, 400, false},
      {"missing state", "/callback?" + query("", "at-1"), {}, 400, false},
      {"empty state", "/callback?" + query("", "at-1") + "&state=", {}, 400, false},
      {"empty access token", "/callback?" + query(STATE, ""), {}, 400, false},
      {"no access token", "/callback?state=" + STATE + "&refresh_token=rt", {}, 400, false},
      {"foreign origin", "/callback?" + query(STATE, "at-1"), {{"Origin", "https://evil.example"}}, 400, false},
      {"foreign origin, odd case and blanks", "/callback?" + query(STATE, "at-1"), {{"Origin", "  HTTPS://Evil.Example "}},
       400, false},
      {"null origin", "/callback?" + query(STATE, "at-1"), {{"Origin", "null"}}, 200, true},
      {"empty origin", "/callback?" + query(STATE, "at-1"), {{"Origin", ""}}, 200, true},
      {"cross-site fetch", "/callback?" + query(STATE, "at-1"),
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}, 400, false},
      {"same-site image", "/callback?" + query(STATE, "at-1"),
       {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "cors"}}, 400, false},
      {"cross-site navigation", "/callback?" + query(STATE, "at-1"),
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, 200, true},
      {"typed into the address bar", "/callback?" + query(STATE, "at-1"),
       {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "no-cors"}}, 200, true},
      {"same origin", "/callback?" + query(STATE, "at-1"),
       {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}}, 200, true},
  };
  for (const ForgedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = client.Get(c.path.c_str(), c.headers);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res->body, c.status == 200 ? callback_success_page() : callback_failure_page());
    const auto tokens = server.take_tokens();
    ASSERT_EQ(tokens.has_value(), c.hands_over);
    if (tokens) {
      EXPECT_EQ(tokens->access_token, "at-1");
      EXPECT_EQ(tokens->refresh_token, "rt-1");
      EXPECT_EQ(tokens->username, "alice");
    }
  }
}

TEST_F(LoopbackServerTest, ServesOnlyGetOnItsTwoPaths) {
  const std::string path = "/callback?" + query(STATE, "at-1");
  const auto post = client.Post(path.c_str(), "access_token=x", "application/x-www-form-urlencoded");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 501);
  const auto put = client.Put(path.c_str(), "", "text/plain");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 501);
  const auto del = client.Delete(path.c_str());
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 501);
  const auto head = client.Head(path.c_str());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 501);
  const auto options = client.Options(path.c_str());
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 501);
  // A method httplib itself does not know.
  httplib::Request odd;
  odd.method = "BREW";
  odd.path = path;
  const auto brew = client.send(odd);
  ASSERT_TRUE(brew);
  EXPECT_EQ(brew->status, 501);
  EXPECT_FALSE(server.take_tokens()) << "no method but GET hands tokens over";

  for (const char* other : {"/other", "/callback/", "/callbackx", "/favicon.ico"}) {
    SCOPED_TRACE(other);
    const auto res = client.Get((std::string(other) + "?" + query(STATE, "at-1")).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->get_header_value("Content-Length"), "0");
  }
  EXPECT_FALSE(server.take_tokens());
}

TEST_F(LoopbackServerTest, PagesCarryExactLengthTypeAndServerHeader) {
  const auto ok = client.Get(("/callback?" + query(STATE, "at-1")).c_str());
  const auto bad = client.Get("/callback?state=nope&access_token=x");
  for (const auto* res : {&ok, &bad}) {
    ASSERT_TRUE(*res);
    const httplib::Response& r = **res;
    EXPECT_EQ(r.get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.get_header_value("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.get_header_value("Server"), "LDV-Auth/2.0");
    EXPECT_EQ(r.get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(r.get_header_value("Referrer-Policy"), "no-referrer");
  }
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(ok->body.find("<title>Signed in</title>"), std::string::npos);
  EXPECT_NE(bad->body.find("<title>Login failed</title>"), std::string::npos);
}

TEST(LoopbackPages, DrawTheAgreedTextsAndColours) {
  const std::string ok = callback_success_page();
  for (const char* part : {"<meta charset=\"utf-8\">", "<title>Signed in</title>", "background: #0B1023",
                           "color: #F4F7FB", "background: #11172A", "border: 1px solid #2B3757",
                           "border-radius: 12px", "padding: 32px 40px", "color: #36E2CF", "font-size: 20px",
                           "color: #A8A9C7", "system-ui", "align-items: center", "justify-content: center",
                           "height: 100%", ">Signed in successfully</h1>",
                           ">You can close this tab and return to Ludovane.</p>"}) {
    EXPECT_NE(ok.find(part), std::string::npos) << part;
  }
  const std::string bad = callback_failure_page();
  for (const char* part :
       {"<meta charset=\"utf-8\">", "<title>Login failed</title>", "background: #0B1023", "color: #F4F7FB",
        "padding: 40px", "font-family: sans-serif", "color: #FF9EB3", ">Login failed</h1>",
        ">The desktop application did not receive a valid token. You can close this tab and try again.</p>"}) {
    EXPECT_NE(bad.find(part), std::string::npos) << part;
  }
  for (const std::string* page : {&ok, &bad}) {
    EXPECT_EQ(page->find("<script"), std::string::npos);
    EXPECT_EQ(page->find("http"), std::string::npos) << "self-contained: nothing loaded from elsewhere";
  }
}

TEST_F(LoopbackServerTest, ALaterValidCallbackReplacesTheUntakenOne) {
  ASSERT_EQ(client.Get(("/callback?" + query(STATE, "first", "r1", "u1")).c_str())->status, 200);
  ASSERT_EQ(client.Get(("/callback?" + query(STATE, "second", "", "")).c_str())->status, 200);
  // A refused one in between leaves the slot alone.
  ASSERT_EQ(client.Get(("/callback?" + query("x", "third")).c_str())->status, 400);
  const auto tokens = server.take_tokens();
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->access_token, "second");
  EXPECT_EQ(tokens->refresh_token, "");
  EXPECT_EQ(tokens->username, "");
  EXPECT_FALSE(server.take_tokens()) << "taking empties the slot";
}

TEST_F(LoopbackServerTest, RepeatedParametersCountByTheirFirstValue) {
  const std::string path = "/callback?state=" + STATE + "&state=wrong&access_token=one&access_token=two";
  ASSERT_EQ(client.Get(path.c_str())->status, 200);
  EXPECT_EQ(server.take_tokens()->access_token, "one");
  const std::string swapped = "/callback?state=wrong&state=" + STATE + "&access_token=one";
  EXPECT_EQ(client.Get(swapped.c_str())->status, 400);
}

TEST_F(LoopbackServerTest, AfterStopNoServerAnswers) {
  const int port = server.port();
  server.stop();
  server.stop();  // twice is harmless
  httplib::Client late("127.0.0.1", port);
  late.set_connection_timeout(2);
  const auto res = late.Get(("/callback?" + query(STATE, "at-1")).c_str());
  EXPECT_FALSE(res);
  EXPECT_FALSE(server.take_tokens());
}

TEST_F(LoopbackServerTest, CallbackAddressAndThreadName) {
  EXPECT_GT(server.port(), 0);
  EXPECT_EQ(server.callback_url(), "http://127.0.0.1:" + std::to_string(server.port()) + "/callback?state=" + STATE);
  // The serving threads carry the server's name (the kernel keeps its first 15 bytes).
  std::set<std::string> names;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) {
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name)) names.insert(name);
    }
    closedir(dir);
  }
  EXPECT_TRUE(names.count(std::string("ldv-auth-loopback").substr(0, 15))) << "threads seen: " << names.size();
}

TEST_F(LoopbackServerTest, WarningsNameNeitherTokensNorStateNorAddress) {
  const std::string secret_access = "secret-access-value";
  const std::string wrong_state = new_login_state();
  testing::internal::CaptureStderr();
  client.Get(("/callback?" + query(wrong_state, secret_access, "secret-refresh")).c_str());
  client.Get(("/callback?" + query(STATE, secret_access, "secret-refresh")).c_str(),
             {{"Origin", "https://evil.example"}});
  client.Get(("/callback?" + query(STATE, secret_access, "secret-refresh")).c_str(),
             {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Rejecting loopback callback with mismatched state"), std::string::npos) << log;
  EXPECT_NE(log.find("https://evil.example"), std::string::npos) << "the warning names the origin: " << log;
  for (const std::string& secret : {secret_access, std::string("secret-refresh"), STATE, wrong_state,
                                    std::to_string(server.port()), std::string("/callback")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in: " << log;
  }
}

TEST(LoopbackServer, ABindFailureCarriesTheSystemsReason) {
  // 192.0.2.0/24 is reserved for documentation: no host has it.
  try {
    LoopbackServer server(STATE, "192.0.2.1");
    FAIL() << "bound to an address this host does not have";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot assign requested address");
  }
}

TEST(LoginState, Is43UrlSafeCharactersAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string state = new_login_state();
    ASSERT_EQ(state.size(), 43u) << state;
    for (const char c : state) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << state;
    }
    seen.insert(state);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal("ab", "abc"));
  EXPECT_FALSE(constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace ldv::services
