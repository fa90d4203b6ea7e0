// The site API client against the local site double: error texts built from replies, downloads
// (progress, unknown sizes, broken and stopped transfers leave nothing behind), and the single
// refresh-and-retry after a 401, also when two threads meet it at once.
#include "desktop_app/services/site/site_api.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_app/services/site/http_client.h"
#include "tests/support/site_double/site_double.h"

namespace ldv::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using site_double::SiteDouble;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The token provider a signed-in program passes: the current token, and a single-flight refresh
// against the site. `arrivals` lets a test hold refreshing callers until that many have come in.
class TestTokens : public TokenProvider {
 public:
  TestTokens(std::string base_url, std::pair<std::string, std::string> tokens)
      : base_url_(std::move(base_url)), access_(std::move(tokens.first)), refresh_(std::move(tokens.second)) {}

  std::string access_token() const override {
    std::lock_guard lock(tokens_mutex_);
    return access_;
  }

  bool refresh() override {
    const std::string seen = access_token();
    arrive();
    std::lock_guard refresh_lock(refresh_mutex_);
    if (!access_token().empty() && access_token() != seen) return true;  // refreshed meanwhile
    {
      std::lock_guard lock(tokens_mutex_);
      if (refresh_.empty()) return false;
    }
    ++network_refreshes;
    if (before_refresh) before_refresh();
    net::Request request;
    request.method = "POST";
    request.url = base_url_ + "/auth/refresh/";
    {
      std::lock_guard lock(tokens_mutex_);
      request.form = {{"refresh_token", refresh_}};
    }
    const net::Response response = net::perform(request);
    if (response.status != 200) return false;
    const json body = json::parse(response.body);
    std::lock_guard lock(tokens_mutex_);
    access_ = body.at("access_token").get<std::string>();
    refresh_ = body.value("refresh_token", refresh_);
    return !access_.empty();
  }

  void expect_arrivals(int count) { expected_arrivals_ = count; }

  std::atomic<int> network_refreshes{0};
  std::function<void()> before_refresh;

 private:
  void arrive() {
    std::unique_lock lock(arrival_mutex_);
    ++arrived_;
    arrival_cv_.notify_all();
    arrival_cv_.wait_for(lock, 10s, [&] { return arrived_ >= expected_arrivals_; });
  }

  std::string base_url_;
  mutable std::mutex tokens_mutex_;
  std::string access_;
  std::string refresh_;
  std::mutex refresh_mutex_;
  std::mutex arrival_mutex_;
  std::condition_variable arrival_cv_;
  int arrived_ = 0;
  int expected_arrivals_ = 1;
};

class SiteApiTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ldv-site-api-XXXXXX";
    dir_ = mkdtemp(tmpl);
    site_double::SiteOptions options;
    options.data_dir = dir_ / "site";
    site_ = std::make_unique<SiteDouble>(options);
    site_->start();
    api_ = std::make_unique<SiteApi>(LdvConfig{"local", site_->base_url()});
  }
  void TearDown() override {
    site_.reset();
    fs::remove_all(dir_);
  }

  // A project whose package holds `bytes`; {slug, version id}.
  std::pair<std::string, std::string> seed_project(const std::string& bytes, const std::string& title = "Kart AI") {
    const fs::path package = dir_ / "seed.ldvp";
    write_file(package, bytes);
    return site_->add_project(title, "bob", package);
  }

  // The texts of the errors that a call raised, "" when it raised none.
  template <typename Call>
  static std::string api_error_of(Call&& call, std::optional<int>* status = nullptr) {
    try {
      call();
    } catch (const LdvApiError& error) {
      if (status) *status = error.http_status();
      return error.what();
    }
    return "";
  }

  std::vector<site_double::LoggedRequest> requests_to(const std::string& method, const std::string& path) const {
    std::vector<site_double::LoggedRequest> out;
    for (const auto& entry : site_->request_log()) {
      if (entry.method == method && entry.path == path) out.push_back(entry);
    }
    return out;
  }

  fs::path dir_;
  std::unique_ptr<SiteDouble> site_;
  std::unique_ptr<SiteApi> api_;
};

TEST(LdvApiErrorText, WithAndWithoutStatus) {
  EXPECT_STREQ(LdvApiError("not_found", "Project not found.", 404).what(), "[404 not_found] Project not found.");
  EXPECT_STREQ(LdvApiError("offline", "No connection", std::nullopt).what(), "[offline] No connection");
  const LdvApiError error("c", "m", 409);
  EXPECT_EQ(error.code(), "c");
  EXPECT_EQ(error.message(), "m");
  EXPECT_EQ(error.http_status(), 409);
}

TEST(PreviewContentType, FromTheExtension) {
  EXPECT_EQ(preview_content_type("a.png"), "image/png");
  EXPECT_EQ(preview_content_type("a.JPG"), "image/jpeg");
  EXPECT_EQ(preview_content_type("dir.x/a.jpeg"), "image/jpeg");
  EXPECT_EQ(preview_content_type("a.webp"), "image/webp");
  EXPECT_EQ(preview_content_type("a.gif"), "image/png");
  EXPECT_EQ(preview_content_type("noextension"), "image/png");
}

TEST_F(SiteApiTest, ErrorRepliesBecomeErrorsWithTheSiteCodeOrTheStatus) {
  const auto [slug, version_id] = seed_project("package");
  const std::string path = "/api/projects/" + slug + "/";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string content_type;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"HTML error page", 500, "<html><body><h1>Oops</h1></body></html>", "text/html",
       "[500 http_error] Server error 500: Internal Server Error"},
      {"empty body", 503, "", "text/plain", "[503 http_error] Server error 503: Service Unavailable"},
      {"site error", 409, R"({"error": {"code": "duplicate_package_or_version", "message": "Version 1.0 exists."}})",
       "application/json", "[409 duplicate_package_or_version] Version 1.0 exists."},
      {"site error without code", 400, R"({"error": {"message": "Bad."}})", "application/json",
       "[400 unknown_error] Bad."},
      {"site error without message", 403, R"({"error": {"code": "permission_denied"}})", "application/json",
       "[403 permission_denied] "},
      {"site error with a number as code", 422, R"({"error": {"code": 42, "message": "m"}})", "application/json",
       "[422 42] m"},
      {"other JSON", 418, R"([1, 2])", "application/json", "[418 http_error] [1,2]"},
      {"error that is not an object", 400, R"({"error": "bad"})", "application/json",
       R"([400 http_error] {"error":"bad"})"},
      {"JSON text", 400, R"("Nope")", "application/json", "[400 http_error] Nope"},
      {"empty JSON text", 400, R"("")", "application/json", "[400 http_error] Request failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site_->force_next("GET", path, c.status, c.body, c.content_type);
    std::optional<int> status;
    EXPECT_EQ(api_error_of([&] { api_->fetch_project_detail(slug); }, &status), c.text);
    EXPECT_EQ(status, c.status);
  }
  // The site's own refusals come through the same way.
  std::optional<int> status;
  EXPECT_EQ(api_error_of([&] { api_->fetch_project_detail("no-such-project"); }, &status),
            "[404 not_found] Project not found.");
  EXPECT_EQ(status, 404);
}

TEST_F(SiteApiTest, SuccessfulCallsReturnTheRepliesThatCallersRead) {
  const auto [slug, version_id] = seed_project("package", "Arena Bot");
  const json detail = api_->fetch_project_detail(slug, 10);
  EXPECT_EQ(detail.value("slug", ""), slug);

  const json schema = api_->fetch_publish_schema();
  ASSERT_TRUE(schema.is_object());
  EXPECT_TRUE(schema.contains("metadata_fields"));
  for (const char* body : {R"({"schema": []})", R"({"schema": {}})", R"({})", R"(not json)"}) {
    SCOPED_TRACE(body);
    site_->force_next("GET", "/api/projects/publish-schema/", 200, body);
    EXPECT_EQ(api_->fetch_publish_schema(), json::object());
  }
  site_->force_next("GET", "/api/projects/" + slug + "/", 200, "[1]");
  EXPECT_EQ(api_->fetch_project_detail(slug), json::object());

  site_->clear_log();
  const json update = api_->fetch_latest_update("linux", "stable channel", "0.1.9");
  EXPECT_TRUE(update.value("ok", false));
  const auto update_requests = requests_to("GET", "/api/app-updates/latest/");
  ASSERT_EQ(update_requests.size(), 1u);
  EXPECT_EQ(update_requests[0].query, "platform=linux&channel=stable%20channel&current_version=0.1.9");
  EXPECT_EQ(update_requests[0].headers.count("authorization"), 0u);
  EXPECT_EQ(update_requests[0].headers.at("user-agent"), net::user_agent());

  TestTokens tokens(site_->base_url(), site_->issue_tokens("alice"));
  const json imported = api_->record_project_import(slug, version_id, tokens);
  EXPECT_EQ(imported, (json{{"ok", true}, {"import_count", 1}}));
  const auto import_requests = requests_to("POST", "/api/projects/" + slug + "/imports/");
  ASSERT_EQ(import_requests.size(), 1u);
  EXPECT_EQ(import_requests[0].headers.at("authorization"), "Bearer " + tokens.access_token());
}

TEST_F(SiteApiTest, IdentifiersFromOutsideStayInsideTheirPathSegment) {
  for (const char* slug : {"", ".", ".."}) {
    EXPECT_THROW(api_->fetch_project_detail(slug), ValueError) << slug;
  }
  site_->clear_log();
  std::optional<int> status;
  api_error_of([&] { api_->fetch_project_detail("../../auth/refresh"); }, &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(requests_to("POST", "/auth/refresh/").size() + requests_to("GET", "/auth/refresh/").size(), 0u);
  const auto log = site_->request_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path.rfind("/api/projects/", 0), 0u) << log[0].path;
}

struct ProgressCall {
  std::uint64_t received;
  std::int64_t total;
};

TEST_F(SiteApiTest, DownloadStreamsInWholeChunksWithProgressAndKnownOrUnknownTotal) {
  const std::string package = random_bytes(262144 * 3 + 1000, 7);
  const auto [slug, version_id] = seed_project(package);
  for (const bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "Content-Length" : "no Content-Length");
    site_->set_no_content_length("/api/projects/", !with_length);
    const fs::path destination = dir_ / (with_length ? "a" : "b") / "deeper" / "kart.ldvp";
    std::vector<ProgressCall> calls;
    const fs::path result = api_->download_package(
        slug, version_id, destination, nullptr,
        [&](std::uint64_t received, std::int64_t total) { calls.push_back({received, total}); });
    EXPECT_EQ(result, destination);
    EXPECT_EQ(read_file(destination), package);
    EXPECT_FALSE(fs::exists(destination.string() + ".part"));
    ASSERT_EQ(calls.size(), 4u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].received, i < 3 ? 262144 * (i + 1) : package.size());
      EXPECT_EQ(calls[i].total, with_length ? static_cast<std::int64_t>(package.size()) : -1);
    }
  }
}

TEST_F(SiteApiTest, ABrokenOrRefusedDownloadLeavesNothingBehind) {
  const std::string package = random_bytes(2 << 20, 9);
  const auto [slug, version_id] = seed_project(package);
  const std::string prefix = "/api/projects/" + slug + "/versions/";
  const fs::path destination = dir_ / "downloads" / "kart.ldvp";
  const fs::path part = destination.string() + ".part";

  for (const bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "cut, Content-Length" : "cut, chunked");
    site_->set_no_content_length(prefix, !with_length);
    site_->set_cut_after(prefix, package.size() / 2);
    std::uint64_t last_received = 0;
    EXPECT_THROW(api_->download_package(slug, version_id, destination, nullptr,
                                        [&](std::uint64_t received, std::int64_t) { last_received = received; }),
                 net::TransportError);
    EXPECT_GT(last_received, 0u);  // it was under way
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_FALSE(fs::exists(part));
  }
  site_->set_cut_after(prefix, std::nullopt);
  site_->set_no_content_length(prefix, false);

  // A progress receiver that fails ends the download the same way.
  EXPECT_THROW(api_->download_package(slug, version_id, destination, nullptr,
                                      [](std::uint64_t, std::int64_t) { throw RuntimeError("disk full"); }),
               RuntimeError);
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_FALSE(fs::exists(part));

  // A refusal creates nothing at all, not even the directory; an earlier file stays as it was.
  const fs::path elsewhere = dir_ / "never" / "kart.ldvp";
  std::optional<int> status;
  EXPECT_EQ(api_error_of([&] { api_->download_package(slug, "999999", elsewhere); }, &status),
            "[404 not_found] Project or version not found.");
  EXPECT_FALSE(fs::exists(elsewhere.parent_path()));
  fs::create_directories(destination.parent_path());
  write_file(destination, "previous download");
  site_->set_cut_after(prefix, 1000);
  EXPECT_THROW(api_->download_package(slug, version_id, destination), net::TransportError);
  EXPECT_EQ(read_file(destination), "previous download");
  EXPECT_FALSE(fs::exists(part));
  site_->set_cut_after(prefix, std::nullopt);
  api_->download_package(slug, version_id, destination);
  EXPECT_EQ(read_file(destination), package);
}

TEST_F(SiteApiTest, StopEndsAStalledDownloadWithinASecondAndRemovesThePart) {
  const std::string package = random_bytes(1 << 20, 3);
  const auto [slug, version_id] = seed_project(package);
  site_->set_stall_after("/api/projects/", 300000, 60s);
  const fs::path destination = dir_ / "stalled.ldvp";
  std::atomic<bool> stop{false};
  std::atomic<bool> chunk_written{false};
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    while (!chunk_written) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);  // well into the stall
    stopped_at = std::chrono::steady_clock::now();
    stop = true;
  });
  EXPECT_THROW(api_->download_package(slug, version_id, destination, nullptr,
                                      [&](std::uint64_t, std::int64_t) { chunk_written = true; }, &stop),
               net::TransferStopped);
  const auto ended_at = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_LT(ended_at - stopped_at, 1s);
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_FALSE(fs::exists(destination.string() + ".part"));
}

TEST_F(SiteApiTest, DownloadSendsTheTokenWhenHeldAndRetriesOnceAfterARefresh) {
  const std::string package = random_bytes(5000, 4);
  const auto [slug, version_id] = seed_project(package);
  const std::string path = "/api/projects/" + slug + "/versions/" + version_id + "/download/";
  site_->set_access_token_lifetime(0s);  // the token in hand has expired
  TestTokens tokens(site_->base_url(), site_->issue_tokens("alice"));
  site_->set_access_token_lifetime(3600s);
  const std::string expired = tokens.access_token();
  const fs::path destination = dir_ / "signed-in.ldvp";
  api_->download_package(slug, version_id, destination, &tokens);
  EXPECT_EQ(read_file(destination), package);
  EXPECT_EQ(tokens.network_refreshes, 1);
  const auto downloads = requests_to("GET", path);
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[0].headers.at("authorization"), "Bearer " + expired);
  EXPECT_EQ(downloads[0].status, 401);
  EXPECT_EQ(downloads[1].headers.at("authorization"), "Bearer " + tokens.access_token());
  EXPECT_NE(tokens.access_token(), expired);

  // Without a provider: no header at all.
  site_->clear_log();
  api_->download_package(slug, version_id, destination);
  ASSERT_EQ(requests_to("GET", path).size(), 1u);
  EXPECT_EQ(requests_to("GET", path)[0].headers.count("authorization"), 0u);
}

class PublishTest : public SiteApiTest {
 protected:
  void SetUp() override {
    SiteApiTest::SetUp();
    request_.title = "Kart AI";
    request_.description_html = "<p>Drives.</p>";
    request_.version = "1.0.0";
    request_.package_path = dir_ / "kart.ldvp";
    request_.preview_image_path = dir_ / "preview.webp";
    request_.game = "kart-racer";
    write_file(request_.preview_image_path, "RIFF....WEBPVP8 fake image");
  }
  PublishRequest request_;
};

TEST_F(PublishTest, A401IsFollowedByOneRefreshAndTheWholeBodyIsSentAgainFromTheFiles) {
  // The package changes on disk while the token is refreshed: the retry must send what is on disk
  // then (the announced digest is that of the new bytes).
  // Over 1 MiB, so that the client asks "Expect: 100-continue" before sending the body.
  const std::string first_bytes = random_bytes(3 << 20, 1);
  const std::string retried_bytes = random_bytes(3 << 20, 2);
  write_file(request_.package_path, first_bytes);
  request_.package_sha256 = sha256_hex(retried_bytes);

  site_->set_access_token_lifetime(0s);
  TestTokens tokens(site_->base_url(), site_->issue_tokens("alice"));
  site_->set_access_token_lifetime(3600s);
  const std::string expired = tokens.access_token();
  tokens.before_refresh = [&] { write_file(request_.package_path, retried_bytes); };

  const json reply = api_->publish_project(request_, tokens);
  EXPECT_EQ(reply.at("version").at("version"), "1.0.0");
  EXPECT_EQ(reply.at("project").at("latest_version"), "1.0.0");
  EXPECT_EQ(reply.at("version").at("sha256"), sha256_hex(retried_bytes));
  EXPECT_EQ(tokens.network_refreshes, 1);

  const auto publishes = requests_to("POST", "/api/projects/publish/");
  ASSERT_EQ(publishes.size(), 2u);
  EXPECT_EQ(publishes[0].headers.at("authorization"), "Bearer " + expired);
  EXPECT_EQ(publishes[0].status, 401);
  EXPECT_EQ(publishes[1].headers.at("authorization"), "Bearer " + tokens.access_token());
  EXPECT_EQ(publishes[1].status, 201);
  for (const auto& publish : publishes) {
    EXPECT_EQ(publish.headers.at("content-type").rfind("multipart/form-data; boundary=", 0), 0u);
    EXPECT_GT(std::stoull(publish.headers.at("content-length")), retried_bytes.size());
  }

  // The same package again: the site's own 409.
  site_->clear_log();
  request_.title = "Kart AI again";
  std::optional<int> status;
  const std::string text = api_error_of([&] { api_->publish_project(request_, tokens); }, &status);
  EXPECT_EQ(text.rfind("[409 duplicate_package_or_version] ", 0), 0u) << text;
  EXPECT_EQ(requests_to("POST", "/api/projects/publish/").size(), 1u);
}

TEST_F(PublishTest, ASecond401IsReportedAndThereIsNoThirdAttempt) {
  const std::string bytes = random_bytes(1000, 5);
  write_file(request_.package_path, bytes);
  request_.package_sha256 = sha256_hex(bytes);
  TestTokens tokens(site_->base_url(), site_->issue_tokens("alice"));
  const std::string rejected = R"({"error": {"code": "token_expired", "message": "The access token has expired."}})";
  site_->force_next("POST", "/api/projects/publish/", 401, rejected);
  site_->force_next("POST", "/api/projects/publish/", 401, rejected);
  std::optional<int> status;
  EXPECT_EQ(api_error_of([&] { api_->publish_project(request_, tokens); }, &status),
            "[401 token_expired] The access token has expired.");
  EXPECT_EQ(status, 401);
  EXPECT_EQ(tokens.network_refreshes, 1);
  EXPECT_EQ(requests_to("POST", "/api/projects/publish/").size(), 2u);

  // A refresh that fails: the first 401 is the answer.
  site_->clear_log();
  site_->force_next("POST", "/api/projects/publish/", 401, rejected);
  site_->force_next("POST", "/auth/refresh/", 401, R"({"error": {"code": "invalid_refresh_token", "message": "x"}})");
  EXPECT_EQ(api_error_of([&] { api_->publish_project(request_, tokens); }, &status),
            "[401 token_expired] The access token has expired.");
  EXPECT_EQ(requests_to("POST", "/api/projects/publish/").size(), 1u);

  // upload_version follows the same rule.
  site_->clear_log();
  const auto [slug, version_id] = seed_project(random_bytes(100, 6));
  site_->force_next("POST", "/api/projects/" + slug + "/versions/", 401, rejected);
  site_->force_next("POST", "/api/projects/" + slug + "/versions/", 401, rejected);
  EXPECT_EQ(api_error_of([&] { api_->upload_version(slug, "2.0.0", request_.package_path, request_.package_sha256, tokens); },
                         &status),
            "[401 token_expired] The access token has expired.");
  EXPECT_EQ(requests_to("POST", "/api/projects/" + slug + "/versions/").size(), 2u);
}

TEST_F(PublishTest, UploadVersionSendsTheFieldsTheSiteChecks) {
  const std::string first = random_bytes(2000, 8);
  write_file(request_.package_path, first);
  request_.package_sha256 = sha256_hex(first);
  TestTokens tokens(site_->base_url(), site_->issue_tokens("alice"));
  const json published = api_->publish_project(request_, tokens);
  const std::string slug = published.at("project").at("slug");

  const std::string second = random_bytes(2000, 9);
  write_file(request_.package_path, second);
  const json uploaded = api_->upload_version(slug, "1.1.0", request_.package_path, sha256_hex(second), tokens);
  EXPECT_EQ(uploaded.at("version").at("version"), "1.1.0");
  EXPECT_EQ(uploaded.at("version").at("sha256"), sha256_hex(second));

  // Somebody else's project: the site's refusal, passed on.
  TestTokens mallory(site_->base_url(), site_->issue_tokens("mallory"));
  const std::string text = api_error_of(
      [&] { api_->upload_version(slug, "1.2.0", request_.package_path, sha256_hex(second), mallory); });
  EXPECT_EQ(text.rfind("[403 permission_denied] ", 0), 0u) << text;
}

TEST_F(SiteApiTest, Two401sAtOnceShareOneRefreshAndBothRetryWithTheNewToken) {
  const auto [slug, version_id] = seed_project("package");
  site_->set_access_token_lifetime(0s);
  TestTokens tokens(site_->base_url(), site_->issue_tokens("alice"));
  site_->set_access_token_lifetime(3600s);
  const std::string expired = tokens.access_token();
  tokens.expect_arrivals(2);  // both threads are in refresh() before either refreshes

  std::vector<json> replies(2);
  std::vector<std::string> errors(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      try {
        replies[i] = api_->record_project_import(slug, version_id, tokens);
      } catch (const std::exception& error) {
        errors[i] = error.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(tokens.network_refreshes, 1);
  EXPECT_EQ(site_->count_requests("POST", "/auth/refresh/"), 1);
  const auto imports = requests_to("POST", "/api/projects/" + slug + "/imports/");
  ASSERT_EQ(imports.size(), 4u);
  int with_expired = 0;
  int with_new = 0;
  for (const auto& request : imports) {
    if (request.headers.at("authorization") == "Bearer " + expired) {
      ++with_expired;
      EXPECT_EQ(request.status, 401);
    } else if (request.headers.at("authorization") == "Bearer " + tokens.access_token()) {
      ++with_new;
      EXPECT_EQ(request.status, 200);
    }
  }
  EXPECT_EQ(with_expired, 2);
  EXPECT_EQ(with_new, 2);
  EXPECT_EQ(std::max(replies[0].value("import_count", 0), replies[1].value("import_count", 0)), 2);
}

TEST_F(SiteApiTest, ImportAlwaysSendsTheHeaderEvenWithoutAToken) {
  const auto [slug, version_id] = seed_project("package");
  TestTokens signed_out(site_->base_url(), {"", ""});
  std::optional<int> status;
  const std::string text = api_error_of([&] { api_->record_project_import(slug, version_id, signed_out); }, &status);
  EXPECT_EQ(status, 401) << text;
  const auto imports = requests_to("POST", "/api/projects/" + slug + "/imports/");
  ASSERT_EQ(imports.size(), 1u);  // the refresh had nothing to refresh with
  EXPECT_EQ(imports[0].headers.count("authorization"), 1u);
}

TEST_F(SiteApiTest, TransportFailuresPassThroughUnchanged) {
  const SiteApi offline(LdvConfig{"local", "http://127.0.0.1:1"});
  EXPECT_THROW(offline.fetch_publish_schema(), net::TransportError);
  const SiteApi elsewhere(LdvConfig{"dev", "http://example.invalid"});
  EXPECT_THROW(elsewhere.fetch_latest_update("linux", "stable", "0.1.9"), net::TransportError);
}

}  // namespace
}  // namespace ldv::services
