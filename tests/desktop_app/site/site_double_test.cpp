// The local site double: its own rules (sign-in redirects, token rotation, uploads, byte ranges,
// broken transfers, forced answers), checked over real HTTP with httplib's client.
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/site_double/site_double.h"
#include "tests/support/site_double/site_util.h"
#include "tests/support/site_double/test_certificate.h"

namespace ldv::site_double {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "ldv_site_double_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

fs::path write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Query parameters of an address, decoded.
std::multimap<std::string, std::string> query_of(const std::string& url) {
  std::multimap<std::string, std::string> out;
  const auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::string rest = url.substr(q + 1);
  std::size_t start = 0;
  while (start <= rest.size()) {
    const auto amp = rest.find('&', start);
    const std::string pair = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    const auto eq = pair.find('=');
    out.emplace(util::url_decode(pair.substr(0, eq)),
                eq == std::string::npos ? "" : util::url_decode(pair.substr(eq + 1)));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// One request on a plain socket, answer read to the end. httplib's client decodes %XX in every
// header value it reads, so the exact Location of a redirect has to be read without it.
std::string raw_exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    const auto n = ::send(fd, request.data() + sent, request.size() - sent, 0);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  for (;;) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::string raw_header(const std::string& answer, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const auto at = answer.find(key);
  if (at == std::string::npos) return "";
  const auto start = at + key.size();
  return answer.substr(start, answer.find("\r\n", start) - start);
}

// Byte-for-byte equality that reports sizes and the first difference, not the bytes themselves.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& expected) {
  if (got == expected) return ::testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < got.size() && i < expected.size() && got[i] == expected[i]) ++i;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, expected " << expected.size()
                                       << ", first difference at " << i;
}

std::string error_code_of(const httplib::Result& res) {
  const json body = json::parse(res->body, nullptr, false);
  if (!body.is_object() || !body.contains("error")) return "<no error body: " + res->body + ">";
  return body["error"].value("code", "");
}

class SiteDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override { start_site(); }

  void start_site() {
    SiteOptions options;
    options.data_dir = dir_.path() / "site";
    site_ = std::make_unique<SiteDouble>(options);
    site_->start();
    client_ = std::make_unique<httplib::Client>(site_->base_url());
    client_->set_read_timeout(10, 0);
  }

  httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  httplib::Result publish(const std::string& token, const std::string& title, const std::string& version,
                          const std::string& package, const std::string& announced_sha = "") {
    httplib::MultipartFormDataItems items = {
        {"title", title, "", ""},
        {"description_html", "<p>Plays <strong>well</strong><script>alert(1)</script></p>", "", ""},
        {"version", version, "", ""},
        {"package_sha256", announced_sha.empty() ? util::sha256_hex(package) : announced_sha, "", ""},
        {"game", "test-game", "", ""},
        {"category", "", "", ""},
        {"package", package, "p.ldvp", "application/zip"},
        {"preview_image", "\x89PNG fake", "shot.png", "image/png"},
    };
    return client_->Post("/api/projects/publish/", bearer(token), items);
  }

  httplib::Result upload(const std::string& token, const std::string& slug, const std::string& version,
                         const std::string& package) {
    httplib::MultipartFormDataItems items = {
        {"version", version, "", ""},
        {"package_sha256", util::sha256_hex(package), "", ""},
        {"package", package, "p.ldvp", "application/zip"},
    };
    return client_->Post("/api/projects/" + slug + "/versions/", bearer(token), items);
  }

  std::string download_path(const std::string& slug, const std::string& version_id) {
    return "/api/projects/" + slug + "/versions/" + version_id + "/download/";
  }

  TempDir dir_;
  std::unique_ptr<SiteDouble> site_;
  std::unique_ptr<httplib::Client> client_;
};

// ---------------------------------------------------------------- sign-in

TEST_F(SiteDoubleTest, SignInPageOffersTheFormForALoopbackCallback) {
  const std::string next = "http://127.0.0.1:45678/callback?state=abc_DEF-123";
  auto res = client_->Get("/auth/login?next=" + util::url_encode(next));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  for (const char* part : {"id=\"username\"", "id=\"sign-in\"", ">User name</label>", ">Sign in</button>",
                           "<meta charset=\"utf-8\">"}) {
    EXPECT_NE(res->body.find(part), std::string::npos) << part;
  }
  EXPECT_NE(res->body.find("value=\"" + next + "\""), std::string::npos);
}

TEST_F(SiteDoubleTest, SignInRefusesEveryNextThatIsNotTheLoopbackCallback) {
  const std::vector<std::string> refused = {
      "",
      "https://127.0.0.1:45678/callback?state=x",
      "http://evil.example/callback?state=x",
      "http://127.0.0.1.evil.example:45678/callback?state=x",
      "http://127.0.0.1:45678@evil.example/callback?state=x",
      "http://localhost:45678/callback?state=x",
      "http://127.0.0.1:45678/other?state=x",
      "http://127.0.0.1:45678/callback/../x?state=x",
      "http://127.0.0.1:45678/callback?state=x#frag",
      "http://127.0.0.1:99999/callback?state=x",
      "http://127.0.0.1/callback?state=x",
      "http://127.0.0.1:45678\\@evil.example/callback",
      "javascript:alert(1)//http://127.0.0.1:45678/callback?",
  };
  for (const auto& next : refused) {
    auto page = client_->Get("/auth/login?next=" + util::url_encode(next));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 400) << next;
    EXPECT_EQ(page->body.find("id=\"sign-in\""), std::string::npos) << next;
    auto post = client_->Post("/auth/login", httplib::Params{{"username", "mallory"}, {"next", next}});
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 400) << next;
    EXPECT_FALSE(post->has_header("Location")) << next;
  }
  EXPECT_TRUE(site_->usernames().empty());
}

TEST_F(SiteDoubleTest, SubmittingTheFormRedirectsToNextWithEncodedTokensAndKeepsState) {
  const std::string next = "http://127.0.0.1:45678/callback?state=s%2Bt_9";
  const std::string name = "Zoë 李 & co";
  const std::string form = "username=" + util::url_encode("  " + name + " ") + "&next=" + util::url_encode(next);
  const std::string answer = raw_exchange(site_->port(), "POST /auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                         "Content-Type: application/x-www-form-urlencoded\r\n"
                                                         "Content-Length: " + std::to_string(form.size()) +
                                                         "\r\nConnection: close\r\n\r\n" + form);
  ASSERT_EQ(answer.rfind("HTTP/1.1 302 ", 0), 0u) << answer;
  const std::string location = raw_header(answer, "Location");
  EXPECT_EQ(location.find_first_of(" &\"<>", location.find("&username=") + 1), std::string::npos) << location;
  ASSERT_EQ(location.rfind(next + "&", 0), 0u) << location;
  const auto query = query_of(location);
  EXPECT_EQ(query.count("state"), 1u);
  EXPECT_EQ(query.find("state")->second, "s+t_9");
  EXPECT_EQ(query.find("username")->second, name);
  for (const char* key : {"access_token", "refresh_token"}) {
    ASSERT_EQ(query.count(key), 1u) << key;
    const std::string token = query.find(key)->second;
    EXPECT_GE(token.size(), 43u) << key;
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_NE(query.find("access_token")->second, query.find("refresh_token")->second);
  EXPECT_EQ(site_->usernames(), std::vector<std::string>{name});

  auto account = client_->Get("/account/projects/", bearer(query.find("access_token")->second));
  ASSERT_TRUE(account);
  EXPECT_NE(account->body.find("Signed in as " + util::html_escape(name)), std::string::npos);

  auto blank = client_->Post("/auth/login", httplib::Params{{"username", "   "}, {"next", next}});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->status, 400);
  EXPECT_FALSE(blank->has_header("Location"));
}

TEST_F(SiteDoubleTest, RefreshTokensRotateAndAReusedOneEndsTheWholeSession) {
  const auto [access, refresh] = site_->issue_tokens("alice");
  auto first = client_->Post("/auth/refresh/", httplib::Params{{"refresh_token", refresh}});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  const json pair = json::parse(first->body);
  const std::string access2 = pair.at("access_token");
  const std::string refresh2 = pair.at("refresh_token");
  EXPECT_NE(access2, access);
  EXPECT_NE(refresh2, refresh);
  // Old access tokens stay valid until they expire; the rotated refresh token is dead.
  EXPECT_NE(client_->Get("/account/projects/", bearer(access2))->body.find("Signed in as alice"), std::string::npos);

  auto reused = client_->Post("/auth/refresh/", httplib::Params{{"refresh_token", refresh}});
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->status, 401);
  EXPECT_EQ(error_code_of(reused), "invalid_refresh_token");
  // Reuse means the token leaked: the tokens issued from it die too.
  auto after = client_->Post("/auth/refresh/", httplib::Params{{"refresh_token", refresh2}});
  EXPECT_EQ(after->status, 401);
  auto imports = client_->Post("/api/projects/x/imports/", bearer(access2), httplib::Params{{"version_id", "1"}});
  EXPECT_EQ(imports->status, 401);

  auto unknown = client_->Post("/auth/refresh/", httplib::Params{{"refresh_token", "not-a-token"}});
  EXPECT_EQ(unknown->status, 401);
  EXPECT_EQ(error_code_of(unknown), "invalid_refresh_token");
}

TEST_F(SiteDoubleTest, RevokeEndsTheRefreshTokenAndItsAccessTokensOnly) {
  const auto [access, refresh] = site_->issue_tokens("alice");
  const auto [other_access, other_refresh] = site_->issue_tokens("alice");
  auto revoke = client_->Post("/auth/desktop/revoke/", httplib::Params{{"refresh_token", refresh}});
  ASSERT_TRUE(revoke);
  EXPECT_EQ(revoke->status, 200);
  EXPECT_EQ(client_->Post("/auth/refresh/", httplib::Params{{"refresh_token", refresh}})->status, 401);
  auto dead = client_->Post("/api/projects/x/imports/", bearer(access), httplib::Params{{"version_id", "1"}});
  EXPECT_EQ(dead->status, 401);
  EXPECT_EQ(error_code_of(dead), "not_authenticated");
  // Another sign-in of the same user is untouched.
  EXPECT_EQ(client_->Post("/auth/refresh/", httplib::Params{{"refresh_token", other_refresh}})->status, 200);
  // Revoking an unknown token is not an error.
  EXPECT_EQ(client_->Post("/auth/desktop/revoke/", httplib::Params{{"refresh_token", "nope"}})->status, 200);
}

TEST_F(SiteDoubleTest, BearerChecksTellMissingUnknownAndExpiredTokensApart) {
  const auto pkg = write_file(dir_.path() / "a.ldvp", random_bytes(1000, 1));
  const auto [slug, version_id] = site_->add_project("Alpha", "bob", pkg);
  const auto [valid, refresh] = site_->issue_tokens("alice");
  site_->set_access_token_lifetime(std::chrono::seconds(60));
  const auto [short_lived, refresh2] = site_->issue_tokens("alice");
  site_->advance_clock(std::chrono::seconds(61));

  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"missing", {}, 401, "not_authenticated"},
      {"not bearer", {{"Authorization", "Basic " + valid}}, 401, "not_authenticated"},
      {"unknown", bearer("0123456789abcdef0123456789abcdef0123456789a"), 401, "not_authenticated"},
      {"expired", bearer(short_lived), 401, "token_expired"},
      {"valid", bearer(valid), 200, ""},
  };
  for (const auto& c : cases) {
    auto res = client_->Post("/api/projects/" + slug + "/imports/", c.headers,
                             httplib::Params{{"version_id", version_id}});
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(error_code_of(res), c.code) << c.name;
      EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer") << c.name;
    } else {
      EXPECT_EQ(json::parse(res->body), (json{{"ok", true}, {"import_count", 1}}));
    }
  }
  // The download takes a bearer token only optionally, but a bad one is still refused.
  EXPECT_EQ(client_->Get(download_path(slug, version_id))->status, 200);
  EXPECT_EQ(client_->Get(download_path(slug, version_id), bearer(short_lived))->status, 401);
}

// ---------------------------------------------------------------- projects

TEST_F(SiteDoubleTest, PublishCreatesAProjectAndRefusesDuplicatesAndBadDigests) {
  const auto [token, refresh] = site_->issue_tokens("alice");
  const std::string package = random_bytes(300 * 1024, 2);
  auto res = publish(token, "My Cool Project!", "1.0", package);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 201) << res->body;
  const json reply = json::parse(res->body);
  EXPECT_EQ(reply["project"]["slug"], "my-cool-project");
  EXPECT_EQ(reply["project"]["latest_version"], "1.0");
  EXPECT_TRUE(reply["project"]["id"].is_number_integer());
  EXPECT_EQ(reply["version"]["version"], "1.0");
  const std::string version_id = std::to_string(reply["version"]["id"].get<long>());

  auto bytes = client_->Get(download_path("my-cool-project", version_id));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->status, 200);
  EXPECT_TRUE(same_bytes(bytes->body, package));
  EXPECT_EQ(bytes->get_header_value("Content-Length"), std::to_string(package.size()));

  struct Case {
    const char* name;
    std::string title, version, package, announced;
    int status;
    const char* code;
  };
  const std::string other = random_bytes(2000, 3);
  const std::vector<Case> cases = {
      {"same package again", "Another title", "1.0", package, "", 409, "duplicate_package_or_version"},
      {"digest of other bytes", "Another title", "1.0", other, util::sha256_hex(package), 400, "sha256_mismatch"},
      {"no title", "  ", "1.0", other, "", 400, "missing_field"},
      {"no version", "T", "", other, "", 400, "missing_field"},
  };
  for (const auto& c : cases) {
    auto r = publish(token, c.title, c.version, c.package, c.announced);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_EQ(error_code_of(r), c.code) << c.name;
  }
  auto unsigned_in = publish("", "T", "1.0", other);
  EXPECT_EQ(unsigned_in->status, 401);

  auto second = publish(token, "My Cool Project", "1.0", other);
  ASSERT_EQ(second->status, 201) << second->body;
  EXPECT_EQ(json::parse(second->body)["project"]["slug"], "my-cool-project-2");
  // Nothing half-received stays behind.
  EXPECT_TRUE(fs::is_empty(site_->data_dir() / "uploads"));
}

TEST_F(SiteDoubleTest, OnlyTheOwnerUploadsNewVersionsAndVersionLabelsAreUnique) {
  const auto [alice, r1] = site_->issue_tokens("alice");
  const auto [bob, r2] = site_->issue_tokens("bob");
  ASSERT_EQ(publish(alice, "Alpha", "1.0", random_bytes(500, 4))->status, 201);

  const std::string v2 = random_bytes(700, 5);
  auto by_bob = upload(bob, "alpha", "2.0", v2);
  EXPECT_EQ(by_bob->status, 403);
  auto res = upload(alice, "alpha", "2.0", v2);
  ASSERT_EQ(res->status, 201) << res->body;
  const json reply = json::parse(res->body);
  EXPECT_EQ(reply["version"]["version"], "2.0");
  EXPECT_EQ(upload(alice, "alpha", "2.0", random_bytes(700, 6))->status, 409);
  EXPECT_EQ(upload(alice, "alpha", "3.0", v2)->status, 409);
  EXPECT_EQ(upload(alice, "missing", "1.0", random_bytes(10, 7))->status, 404);

  auto detail = client_->Get("/api/projects/alpha/");
  ASSERT_EQ(detail->status, 200);
  const json project = json::parse(detail->body);
  EXPECT_EQ(project["latest_version"], "2.0");
  ASSERT_EQ(project["versions"].size(), 2u);
  EXPECT_EQ(project["owner"], "alice");

  // The state survives a restart of the double.
  site_.reset();
  start_site();
  auto again = client_->Get("/api/projects/alpha/");
  ASSERT_EQ(again->status, 200);
  const auto identity = [](const json& versions) {
    std::vector<std::string> out;
    for (const auto& v : versions) out.push_back(v["version"].get<std::string>() + " " + v["sha256"].get<std::string>());
    return out;
  };
  EXPECT_EQ(identity(json::parse(again->body)["versions"]), identity(project["versions"]));
  EXPECT_EQ(client_->Post("/auth/refresh/", httplib::Params{{"refresh_token", r1}})->status, 200);

  site_->delete_project("alpha");
  auto gone = client_->Get("/api/projects/alpha/");
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(error_code_of(gone), "not_found");
}

TEST_F(SiteDoubleTest, CatalogShowsImportLinksOnlyToTheDesktopClient) {
  const auto [token, refresh] = site_->issue_tokens("alice");
  ASSERT_EQ(publish(token, "Alpha <b>", "1.0", random_bytes(100, 8))->status, 201);
  const std::string slug = "alpha-b";
  const auto detail = json::parse(client_->Get("/api/projects/" + slug + "/")->body);
  const std::string link =
      "ldv://projects/" + slug + "/versions/" + std::to_string(detail["versions"][0]["id"].get<long>()) + "/import";

  auto desktop = client_->Get("/projects/?client=desktop");
  auto by_header = client_->Get("/projects/", httplib::Headers{{"X-LDV-Desktop", "1"}});
  auto browser = client_->Get("/projects/");
  for (const auto* page : {&desktop, &by_header, &browser}) {
    ASSERT_TRUE(*page);
    EXPECT_NE((*page)->body.find("Alpha &lt;b&gt;"), std::string::npos);
    EXPECT_NE((*page)->body.find("src=\"" + site_->preview_base_url() + "/previews/" + slug + ".png\""),
              std::string::npos);
    EXPECT_EQ((*page)->body.find("<script>"), std::string::npos);
    EXPECT_NE((*page)->body.find("<strong>well</strong>"), std::string::npos);
  }
  EXPECT_NE(desktop->body.find("href=\"" + link + "\""), std::string::npos);
  EXPECT_NE(by_header->body.find("href=\"" + link + "\""), std::string::npos);
  EXPECT_EQ(browser->body.find("ldv://"), std::string::npos);

  httplib::Client preview(site_->preview_base_url());
  auto image = preview.Get("/previews/" + slug + ".png");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 200);
  EXPECT_EQ(image->body, "\x89PNG fake");
  EXPECT_EQ(site_->count_requests("GET", "/previews/" + slug + ".png"), 1);
}

// ---------------------------------------------------------------- streaming

TEST_F(SiteDoubleTest, DownloadsAndUpdateFilesAnswerByteRanges) {
  const std::string package = random_bytes(200 * 1024 + 7, 9);
  const auto [slug, version_id] = site_->add_project("Ranged", "bob", write_file(dir_.path() / "r.ldvp", package));
  site_->put_update_file("targets/Ludovane-linux-2.0.tar.gz", write_file(dir_.path() / "t.bin", package));
  const std::uint64_t size = package.size();

  for (const std::string& path : {download_path(slug, version_id),
                                 std::string("/app-updates/targets/Ludovane-linux-2.0.tar.gz")}) {
    auto tail = client_->Get(path, httplib::Headers{{"Range", "bytes=100000-"}});
    ASSERT_TRUE(tail) << path;
    EXPECT_EQ(tail->status, 206) << path;
    EXPECT_EQ(tail->get_header_value("Content-Range"),
              "bytes 100000-" + std::to_string(size - 1) + "/" + std::to_string(size));
    EXPECT_TRUE(same_bytes(tail->body, package.substr(100000))) << path;

    auto middle = client_->Get(path, httplib::Headers{{"Range", "bytes=5-9"}});
    EXPECT_EQ(middle->status, 206);
    EXPECT_TRUE(same_bytes(middle->body, package.substr(5, 5)));

    auto beyond = client_->Get(path, httplib::Headers{{"Range", "bytes=" + std::to_string(size) + "-"}});
    EXPECT_EQ(beyond->status, 416) << path;
    EXPECT_EQ(beyond->get_header_value("Content-Range"), "bytes */" + std::to_string(size));
  }
  // An error body is never cut by the client's Range.
  auto missing = client_->Get("/api/projects/none/", httplib::Headers{{"Range", "bytes=3-"}});
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(error_code_of(missing), "not_found");
  // The update repository stays inside its directory.
  EXPECT_EQ(client_->Get("/app-updates/targets/../../users.json")->status, 404);
  EXPECT_EQ(client_->Get("/app-updates/targets/%2e%2e/%2e%2e/users.json")->status, 404);
  EXPECT_THROW(site_->put_update_file("targets/../../x", dir_.path() / "t.bin"), std::exception);
}

TEST_F(SiteDoubleTest, StreamsCanGoWithoutLengthBeCutOrStall) {
  const std::string package = random_bytes(300 * 1024, 10);
  const auto [slug, version_id] = site_->add_project("Stream", "bob", write_file(dir_.path() / "s.ldvp", package));
  const std::string path = download_path(slug, version_id);
  const std::string prefix = "/api/projects/" + slug + "/";

  site_->set_no_content_length(prefix, true);
  auto whole = client_->Get(path);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->has_header("Content-Length"));
  EXPECT_EQ(whole->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(same_bytes(whole->body, package));

  // A cut shows as a broken transfer, with and without a length.
  for (bool chunked : {true, false}) {
    site_->set_no_content_length(prefix, chunked);
    site_->set_cut_after(prefix, 100000);
    std::string received;
    auto cut = client_->Get(path, [&](const char* data, std::size_t n) {
      received.append(data, n);
      return true;
    });
    EXPECT_FALSE(cut) << "chunked " << chunked;
    EXPECT_TRUE(same_bytes(received, package.substr(0, 100000))) << "chunked " << chunked;
  }
  site_->set_cut_after(prefix, std::nullopt);
  site_->set_no_content_length(prefix, false);

  // A stall delivers everything after its pause ...
  site_->set_stall_after(prefix, 1000, std::chrono::milliseconds(50));
  auto stalled = client_->Get(path);
  ASSERT_TRUE(stalled);
  EXPECT_TRUE(same_bytes(stalled->body, package));

  // ... and a long one holds the bytes back without ending the connection; stopping the double
  // wakes it.
  site_->set_stall_after(prefix, 1000, std::chrono::hours(1));
  httplib::Client impatient(site_->base_url());
  impatient.set_read_timeout(1, 0);
  std::size_t got = 0;
  auto timed_out = impatient.Get(path, [&](const char*, std::size_t n) {
    got += n;
    return true;
  });
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), httplib::Error::Read);
  EXPECT_EQ(got, 1000u);
  site_->stop();
}

// ---------------------------------------------------------------- controls

TEST_F(SiteDoubleTest, ForcedAnswersAreUsedOnceAndTheLogRecordsEveryRequest) {
  site_->force_next("GET", "/api/projects/x/", 500, "<html>boom</html>", "text/html");
  site_->force_next("POST", "/auth/refresh/", 503, R"({"error":{"code":"maintenance","message":"later"}})");
  auto forced = client_->Get("/api/projects/x/?a=1");
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->status, 500);
  EXPECT_EQ(forced->body, "<html>boom</html>");
  EXPECT_EQ(client_->Get("/api/projects/x/")->status, 404);

  // A forced answer to a request with a body still leaves the connection usable.
  httplib::Client keep(site_->base_url());
  keep.set_keep_alive(true);
  auto refresh = keep.Post("/auth/refresh/", httplib::Params{{"refresh_token", "abc"}});
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->status, 503);
  EXPECT_EQ(error_code_of(refresh), "maintenance");
  auto next = keep.Post("/auth/refresh/", httplib::Params{{"refresh_token", "abc"}});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 401);

  // Also on a path that has no route of its own.
  site_->force_next("POST", "/api/elsewhere/", 418, R"({"error":{"code":"teapot","message":"x"}})");
  auto unrouted = keep.Post("/api/elsewhere/", "a=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(unrouted);
  EXPECT_EQ(unrouted->status, 418);
  EXPECT_EQ(keep.Post("/api/elsewhere/", "a=1", "application/x-www-form-urlencoded")->status, 404);

  EXPECT_EQ(site_->count_requests("GET", "/api/projects/x/"), 2);
  EXPECT_EQ(site_->count_requests("POST", "/auth/refresh/"), 2);
  const auto log = site_->request_log();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].query, "a=1");
  EXPECT_EQ(log[0].status, 500);
  EXPECT_EQ(log[1].status, 404);
  EXPECT_EQ(log[3].status, 401);
  EXPECT_EQ(log[0].headers.count("remote_addr"), 0u);
  EXPECT_EQ(log[2].headers.at("content-type"), "application/x-www-form-urlencoded");
  site_->clear_log();
  EXPECT_EQ(site_->count_requests("POST", "/auth/refresh/"), 0);
}

TEST_F(SiteDoubleTest, HttpTestControlsDriveTheSameStateForLocalScriptsOnly) {
  auto post = [&](const std::string& path, const json& body, httplib::Headers headers = {}) {
    return client_->Post(path, headers, body.dump(), "application/json");
  };
  auto tokens = post("/_test/issue-tokens", {{"username", "carol"}});
  ASSERT_EQ(tokens->status, 200);
  const std::string access = json::parse(tokens->body)["access_token"];

  ASSERT_EQ(post("/_test/force-next", {{"method", "GET"}, {"path", "/patch-notes/"}, {"status", 502},
                                       {"body", {{"error", {{"code", "bad_gateway"}, {"message", "x"}}}}}})
                ->status,
            200);
  EXPECT_EQ(client_->Get("/patch-notes/")->status, 502);
  EXPECT_EQ(client_->Get("/patch-notes/")->status, 200);

  const auto pkg = write_file(dir_.path() / "c.ldvp", random_bytes(64, 11));
  auto added = post("/_test/add-project", {{"title", "Carol's"}, {"owner", "carol"}, {"package_file", pkg.string()}});
  ASSERT_EQ(added->status, 200) << added->body;
  EXPECT_EQ(json::parse(added->body)["slug"], "carol-s");
  auto mine = client_->Get("/account/projects/", bearer(access));
  EXPECT_NE(mine->body.find("Carol&#x27;s"), std::string::npos);

  auto count = client_->Get("/_test/count?method=GET&path=%2Fpatch-notes%2F");
  EXPECT_EQ(json::parse(count->body)["count"], 2);
  auto log = client_->Get("/_test/log");
  EXPECT_EQ(json::parse(log->body)["requests"].size(), 3u);  // controls are not logged

  // A web page in a browser cannot reach the controls.
  auto from_page = post("/_test/issue-tokens", {{"username", "x"}}, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(from_page->status, 403);
  auto as_form = client_->Post("/_test/issue-tokens", "username=x", "text/plain");
  EXPECT_EQ(as_form->status, 415);
}

TEST(SiteDoubleTlsTest, ServesHttpsThatVerifiesAgainstItsCertificate) {
  TempDir dir;
  const TestCertificate cert = write_test_certificate(dir.path() / "tls");
  SiteOptions options;
  options.data_dir = dir.path() / "site";
  options.tls_cert = cert.cert_pem;
  options.tls_key = cert.key_pem;
  SiteDouble site(options);
  site.start();
  ASSERT_EQ(site.base_url().rfind("https://127.0.0.1:", 0), 0u);
  ASSERT_EQ(site.preview_base_url().rfind("https://127.0.0.1:", 0), 0u);

  httplib::SSLClient trusting("127.0.0.1", site.port());
  trusting.set_ca_cert_path(cert.cert_pem.c_str());
  trusting.enable_server_certificate_verification(true);
  auto res = trusting.Get("/api/projects/publish-schema/");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  const json schema = json::parse(res->body)["schema"];
  ASSERT_TRUE(schema["metadata_fields"].is_array());
  EXPECT_EQ(schema["metadata_fields"][0]["name"], "game");

  httplib::SSLClient default_trust("127.0.0.1", site.port());
  default_trust.enable_server_certificate_verification(true);
  EXPECT_FALSE(default_trust.Get("/api/projects/publish-schema/"));
}

}  // namespace
}  // namespace ldv::site_double
