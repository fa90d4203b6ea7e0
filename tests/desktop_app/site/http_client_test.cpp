// The HTTP client's rules against real servers on 127.0.0.1: certificate checks with a CA made
// here, plain http only to this computer, the bearer token kept to its origin across redirects,
// the User-Agent, stall time-outs and the stop flag, bodies, and error texts without secrets.
#include "desktop_app/services/site/http_client.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_app/version.h"

namespace ldv::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- a test PKI: a CA, a leaf for 127.0.0.1/localhost it signs, a leaf for another name, a
// self-signed leaf ----

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer/issuer_key null: self-signed.
Cert make_cert(const std::string& common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
               const std::string& alt_names) {
  static long serial = 1;
  Cert cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer ? issuer : cert.get();
  add_extension(cert.get(), signer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_extension(cert.get(), signer, NID_key_usage,
                is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (!is_ca) add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  if (!alt_names.empty()) add_extension(cert.get(), signer, NID_subject_alt_name, alt_names.c_str());
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

void write_pem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  if (cert) PEM_write_X509(file, cert);
  if (key) PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(file);
}

struct TestPki {
  fs::path dir;
  fs::path ca_cert;
  fs::path leaf_cert, leaf_key;
  fs::path other_cert, other_key;
  fs::path self_cert, self_key;
  fs::path not_a_cert;

  explicit TestPki(const fs::path& where) : dir(where) {
    Key ca_key = new_key();
    Cert ca = make_cert("Ludovane Test CA", ca_key.get(), nullptr, nullptr, true, "");
    Key leaf_key_ = new_key();
    Cert leaf = make_cert("127.0.0.1", leaf_key_.get(), ca.get(), ca_key.get(), false, "IP:127.0.0.1,DNS:localhost");
    Key other_key_ = new_key();
    Cert other = make_cert("other.example", other_key_.get(), ca.get(), ca_key.get(), false, "DNS:other.example");
    Key self_key_ = new_key();
    Cert self = make_cert("127.0.0.1", self_key_.get(), nullptr, nullptr, false, "IP:127.0.0.1,DNS:localhost");
    ca_cert = dir / "ca.pem";
    leaf_cert = dir / "leaf.pem", leaf_key = dir / "leaf.key";
    other_cert = dir / "other.pem", other_key = dir / "other.key";
    self_cert = dir / "self.pem", self_key = dir / "self.key";
    not_a_cert = dir / "not-a-cert.pem";
    write_pem(ca_cert, ca.get(), nullptr);
    write_pem(leaf_cert, leaf.get(), nullptr);
    write_pem(leaf_key, nullptr, leaf_key_.get());
    write_pem(other_cert, other.get(), nullptr);
    write_pem(other_key, nullptr, other_key_.get());
    write_pem(self_cert, self.get(), nullptr);
    write_pem(self_key, nullptr, self_key_.get());
    std::ofstream(not_a_cert) << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  }
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// ---- servers ----

// Holds stalled handlers until the test ends.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 60s, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

struct Seen {
  std::string method, path, authorization, cookie, user_agent, content_type, body;
  std::map<std::string, std::string> params;
  std::vector<httplib::MultipartFormData> files;
};

class TestServer {
 public:
  explicit TestServer(std::unique_ptr<httplib::Server> server, std::string scheme = "http")
      : server_(std::move(server)), scheme_(std::move(scheme)) {
    server_->set_keep_alive_timeout(1);
    // Recorded before the reply goes out, so a test that has its reply also sees the record.
    server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      Seen seen;
      seen.method = req.method;
      seen.path = req.path;
      seen.authorization = req.get_header_value("Authorization");
      seen.cookie = req.get_header_value("Cookie");
      seen.user_agent = req.get_header_value("User-Agent");
      seen.content_type = req.get_header_value("Content-Type");
      seen.body = req.body;
      for (const auto& [k, v] : req.params) seen.params[k] = v;
      for (const auto& [k, v] : req.files) seen.files.push_back(v);
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(seen));
    });
  }
  ~TestServer() { stop(); }

  httplib::Server& routes() { return *server_; }
  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the accept loop runs would be lost and leave join() waiting.
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  void stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return scheme_ + "://" + host + ":" + std::to_string(port_) + path;
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

Request get(const std::string& url) {
  Request request;
  request.url = url;
  request.connect_timeout_s = 5;
  request.stall_timeout_s = 10;
  return request;
}

// Routes shared by the plain servers.
void add_routes(TestServer& server, Gate& gate) {
  auto& routes = server.routes();
  routes.Get("/echo", [](const httplib::Request&, httplib::Response& res) { res.set_content("echo", "text/plain"); });
  routes.Post("/echo", [](const httplib::Request&, httplib::Response& res) { res.set_content("echo", "text/plain"); });
  routes.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<html>no such page</html>", "text/html");
  });
  routes.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(10000, 'x'), "application/octet-stream");
  });
  routes.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  routes.Get("/to-remote", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://10.1.2.3/echo?access_token=SECRET");
  });
  routes.Get("/see-other", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 303); });
  routes.Post("/see-other", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 303); });
  routes.Post("/temporary", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 307); });
  routes.Post("/found", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 302); });
  routes.Post("/upload", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  // 1000 bytes, then nothing until the test ends.
  routes.Get("/stall-after-bytes", [&gate](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&gate](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        const std::string bytes(1000, 'b');
        sink.write(bytes.data(), bytes.size());
        return true;
      }
      gate.wait();
      sink.done();
      return true;
    });
  });
  // No answer at all until the test ends.
  routes.Get("/stall-before-headers", [&gate](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.set_content("late", "text/plain");
  });
}

class HttpClientTest : public testing::Test {
 protected:
  void SetUp() override {
    add_routes(a_, gate_);
    add_routes(b_, gate_);
    a_.routes().set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests_started_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    a_.start();
    b_.start();
    const int b_port = b_.port();
    const int a_port = a_.port();
    a_.routes().Get("/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
    a_.routes().Get("/other-port", [b_port](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(b_port) + "/echo");
    });
    a_.routes().Get("/other-host", [a_port](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://localhost:" + std::to_string(a_port) + "/echo");
    });
  }
  void TearDown() override {
    gate_.release();
    a_.stop();
    b_.stop();
  }

  Gate gate_;
  std::atomic<int> requests_started_{0};
  TestServer a_{std::make_unique<httplib::Server>()};
  TestServer b_{std::make_unique<httplib::Server>()};
};

TEST(HttpRules, LoopbackHosts) {
  for (const char* host : {"127.0.0.1", "127.255.255.254", "127.0.0.2", "localhost", "LocalHost", "[::1]", "::1",
                           "[::ffff:127.0.0.1]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"128.0.0.1", "10.1.2.3", "0.0.0.0", "::", "[::2]", "localhost.example.com",
                           "127.0.0.1.example.com", "example.invalid", "", "[::ffff:10.0.0.1]", "1270.0.0.1"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST(HttpRules, RefusesPlainHttpToOtherHostsAndOtherSchemesBeforeConnecting) {
  // 10.1.2.3 does not answer here: a connection attempt would sit out the connect time-out,
  // so a quick refusal that says so shows that none was made.
  for (const char* url : {"http://example.invalid/api/?access_token=SECRET", "http://10.1.2.3/x?token=SECRET",
                          "http://127.0.0.1.example.com/", "http://localhost.example.com:80/", "ftp://127.0.0.1/",
                          "file:///etc/passwd", "gopher://127.0.0.1/", "not a url SECRET"}) {
    SCOPED_TRACE(url);
    Request request = get(url);
    request.connect_timeout_s = 120;
    request.bearer_token = "SECRET-TOKEN";
    const auto start = std::chrono::steady_clock::now();
    try {
      perform(request);
      ADD_FAILURE() << "no error";
    } catch (const TransportError& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find("refused"), std::string::npos) << text;
      EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
      EXPECT_EQ(text.find('?'), std::string::npos) << text;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  }
}

TEST(HttpRules, UserAgentNamesTheProgramVersionAndPlatform) {
  EXPECT_EQ(user_agent(), std::string("Ludovane/") + app_version() + " (linux)");
  EXPECT_TRUE(std::regex_match(user_agent(), std::regex(R"(Ludovane/\d+\.\d+\.\d+ \((linux|macos|windows)\))")));
}

TEST(HttpRules, UrlEncodeKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(url_encode("a b&c=d/e?f#g+h%"), "a%20b%26c%3Dd%2Fe%3Ff%23g%2Bh%25");
  EXPECT_EQ(url_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(url_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(url_encode(std::string("\0\n", 2)), "%00%0A");
}

TEST_F(HttpClientTest, BearerTokenStaysWithTheOriginAcrossRedirects) {
  struct Case {
    const char* name;
    std::string path;
    TestServer* final_server;
    bool credentials_kept;
  };
  const std::vector<Case> cases = {
      {"no redirect", "/echo", &a_, true},
      {"same origin", "/same", &a_, true},
      {"another port", "/other-port", &b_, false},
      {"another host name, same port", "/other-host", &a_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a_.clear();
    b_.clear();
    Request request = get(a_.url(c.path));
    request.bearer_token = "tok-123";
    request.headers = {{"Cookie", "session=abc"}, {"X-Other", "kept"}};
    const Response response = perform(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "echo");
    const std::vector<Seen> seen = c.final_server->seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().path, "/echo");
    EXPECT_EQ(seen.back().authorization, c.credentials_kept ? "Bearer tok-123" : "");
    EXPECT_EQ(seen.back().cookie, c.credentials_kept ? "session=abc" : "");
    EXPECT_EQ(seen.back().user_agent, user_agent());
    EXPECT_EQ(response.effective_url.find("/echo") != std::string::npos, true) << response.effective_url;
  }
  // The first hop always had it.
  a_.clear();
  Request request = get(a_.url("/other-port"));
  request.bearer_token = "tok-123";
  perform(request);
  ASSERT_FALSE(a_.seen().empty());
  EXPECT_EQ(a_.seen().front().authorization, "Bearer tok-123");
}

TEST_F(HttpClientTest, RedirectsChangeMethodAsBrowsersDoAndAreBounded) {
  struct Case {
    const char* path;
    std::string final_method;
    bool body_resent;
  };
  for (const Case& c : std::vector<Case>{{"/see-other", "GET", false}, {"/found", "GET", false},
                                         {"/temporary", "POST", true}}) {
    SCOPED_TRACE(c.path);
    a_.clear();
    Request request = get(a_.url(c.path));
    request.method = "POST";
    request.form = {{"note", "a b&c"}};
    EXPECT_EQ(perform(request).status, 200);
    const std::vector<Seen> seen = a_.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].params.at("note"), "a b&c");
    EXPECT_EQ(seen[1].method, c.final_method);
    EXPECT_EQ(seen[1].params.count("note") == 1, c.body_resent);
  }

  a_.clear();
  EXPECT_THROW(perform(get(a_.url("/loop"))), TransportError);
  EXPECT_EQ(a_.seen().size(), 11u);  // the loop is left after the tenth redirect

  Request no_follow = get(a_.url("/same"));
  no_follow.follow_redirects = false;
  const Response redirect = perform(no_follow);
  EXPECT_EQ(redirect.status, 302);
  EXPECT_NE(redirect.header("Location").find("/echo"), std::string::npos);
}

TEST_F(HttpClientTest, RedirectToPlainHttpElsewhereIsRefusedWithoutContactingIt) {
  Request request = get(a_.url("/to-remote"));
  request.connect_timeout_s = 120;
  const auto start = std::chrono::steady_clock::now();
  try {
    perform(request);
    ADD_FAILURE() << "no error";
  } catch (const TransportError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("refused"), std::string::npos) << text;
    EXPECT_NE(text.find("10.1.2.3"), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST_F(HttpClientTest, BuffersBodiesUpToTheLimitAndReportsStatusAndReason) {
  const Response missing = perform(get(a_.url("/missing")));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.reason, "Not Found");
  EXPECT_EQ(missing.body, "<html>no such page</html>");
  EXPECT_EQ(missing.header("content-type"), "text/html");
  EXPECT_EQ(missing.header("Content-Type"), "text/html");

  Request big = get(a_.url("/big"));
  EXPECT_EQ(perform(big).body.size(), 10000u);
  EXPECT_EQ(perform(big).content_length(), 10000u);
  big.max_body_bytes = 1000;
  EXPECT_THROW(perform(big), TransportError);
}

TEST_F(HttpClientTest, StreamedRequestsDeliverOnlySuccessfulBodiesAndTheFinalHeaders) {
  std::vector<long> header_statuses;
  std::string data;
  const auto on_headers = [&](const Response& response) { header_statuses.push_back(response.status); };
  const auto on_data = [&](const char* bytes, std::size_t size) {
    data.append(bytes, size);
    return true;
  };
  Response response = perform_streamed(get(a_.url("/same")), on_headers, on_data);
  EXPECT_EQ(header_statuses, std::vector<long>{200});
  EXPECT_EQ(data, "echo");
  EXPECT_EQ(response.body, "");

  header_statuses.clear();
  data.clear();
  response = perform_streamed(get(a_.url("/missing")), on_headers, on_data);
  EXPECT_EQ(header_statuses, std::vector<long>{404});
  EXPECT_EQ(data, "");
  EXPECT_EQ(response.body, "<html>no such page</html>");

  // A receiver that wants no more ends the transfer as stopped.
  EXPECT_THROW(perform_streamed(get(a_.url("/big")), on_headers, [](const char*, std::size_t) { return false; }),
               TransferStopped);
}

TEST_F(HttpClientTest, FormAndMultipartBodies) {
  Request form = get(a_.url("/echo"));
  form.method = "POST";
  form.form = {{"refresh_token", "r+t/=&?"}, {"name", "Zoë Ünal"}};
  perform(form);
  Seen seen = a_.seen().back();
  EXPECT_EQ(seen.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.body, "refresh_token=r%2Bt%2F%3D%26%3F&name=Zo%C3%AB%20%C3%9Cnal");
  EXPECT_EQ(seen.params.at("refresh_token"), "r+t/=&?");

  char tmpl[] = "/tmp/ldv-http-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path file = dir / "package.ldvp";
  std::ofstream(file, std::ios::binary) << "old bytes";
  Request upload = get(a_.url("/upload"));
  upload.method = "POST";
  MultipartPart title;
  title.name = "title";
  title.value = "My project";
  MultipartPart package;
  package.name = "package";
  package.file = file;
  package.filename = "sent-name.ldvp";
  package.content_type = "application/zip";
  upload.multipart = {title, package};
  // The file is read when the request goes out, not when it is described.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string("new\0bytes", 9);
  perform(upload);
  seen = a_.seen().back();
  ASSERT_EQ(seen.files.size(), 2u);
  for (const auto& part : seen.files) {
    if (part.name == "title") {
      EXPECT_EQ(part.content, "My project");
      EXPECT_EQ(part.filename, "");
    } else {
      EXPECT_EQ(part.name, "package");
      EXPECT_EQ(part.content, std::string("new\0bytes", 9));
      EXPECT_EQ(part.filename, "sent-name.ldvp");
      EXPECT_EQ(part.content_type, "application/zip");
    }
  }
  upload.multipart[1].file = dir / "gone.ldvp";
  EXPECT_THROW(perform(upload), FileNotFoundError);
  fs::remove_all(dir);
}

TEST_F(HttpClientTest, StallTimeOutEndsATransferThatStopsMoving) {
  for (const char* path : {"/stall-after-bytes", "/stall-before-headers"}) {
    SCOPED_TRACE(path);
    Request request = get(a_.url(path));
    request.stall_timeout_s = 1;
    std::size_t received = 0;
    try {
      perform_streamed(request, {}, [&](const char*, std::size_t size) {
        received += size;
        return true;
      });
      ADD_FAILURE() << "no error";
    } catch (const TransportError& error) {
      EXPECT_NE(std::string(error.what()).find("nothing received or sent for 1 s"), std::string::npos) << error.what();
    }
    EXPECT_EQ(received, std::string(path) == "/stall-after-bytes" ? 1000u : 0u);
  }
}

TEST_F(HttpClientTest, StopFlagEndsAStalledTransferWithinASecond) {
  for (const char* path : {"/stall-after-bytes", "/stall-before-headers"}) {
    SCOPED_TRACE(path);
    std::atomic<bool> stop{false};
    Request request = get(a_.url(path));
    request.stall_timeout_s = 60;
    request.stop = &stop;
    const int started = requests_started_;
    std::chrono::steady_clock::time_point stopped_at;
    std::thread stopper([&] {
      // Stop once the server holds the request and the transfer has stalled.
      while (requests_started_ == started) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(300ms);
      stopped_at = std::chrono::steady_clock::now();
      stop = true;
    });
    EXPECT_THROW(perform_streamed(request, {}, [](const char*, std::size_t) { return true; }), TransferStopped);
    const auto ended_at = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_LT(ended_at - stopped_at, 1s);
  }
  // Already set: nothing is sent.
  std::atomic<bool> stop{true};
  a_.clear();
  Request request = get(a_.url("/echo"));
  request.stop = &stop;
  EXPECT_THROW(perform(request), TransferStopped);
  EXPECT_TRUE(a_.seen().empty());
}

TEST_F(HttpClientTest, TransportErrorsNameTheAddressWithoutQueryOrToken) {
  Request request = get("http://127.0.0.1:" + std::to_string(closed_port()) + "/api/x/?access_token=SECRET-Q");
  request.bearer_token = "SECRET-B";
  try {
    perform(request);
    ADD_FAILURE() << "no error";
  } catch (const TransportError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
    EXPECT_NE(text.find("/api/x/"), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("access_token"), std::string::npos) << text;
  }
}

class HttpsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/ldv-pki-XXXXXX";
    pki_ = new TestPki(mkdtemp(tmpl));
  }
  static void TearDownTestSuite() {
    fs::remove_all(pki_->dir);
    delete pki_;
  }
  static TestServer* tls_server(const fs::path& cert, const fs::path& key) {
    auto server = std::make_unique<TestServer>(
        std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()), "https");
    server->routes().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    server->routes().Get("/down", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + req.get_param_value("port") + "/hello");
    });
    server->start();
    servers_.push_back(std::move(server));
    return servers_.back().get();
  }
  void TearDown() override { servers_.clear(); }

  static TestPki* pki_;
  static std::vector<std::unique_ptr<TestServer>> servers_;
};
TestPki* HttpsTest::pki_ = nullptr;
std::vector<std::unique_ptr<TestServer>> HttpsTest::servers_;

TEST_F(HttpsTest, CertificatesAreVerifiedAndTheExtraCaIsTrustedOnlyWhenNamed) {
  TestServer* leaf = tls_server(pki_->leaf_cert, pki_->leaf_key);
  TestServer* other_name = tls_server(pki_->other_cert, pki_->other_key);
  TestServer* self_signed = tls_server(pki_->self_cert, pki_->self_key);
  struct Case {
    const char* name;
    std::optional<fs::path> ca_file;
    std::string url;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"test CA not named", std::nullopt, leaf->url("/hello"), false},
      {"test CA named", pki_->ca_cert, leaf->url("/hello"), true},
      {"test CA named, host name localhost", pki_->ca_cert, leaf->url("/hello", "localhost"), true},
      {"certificate for another host name", pki_->ca_cert, other_name->url("/hello"), false},
      {"self-signed certificate", pki_->ca_cert, self_signed->url("/hello"), false},
      {"self-signed certificate, no CA named", std::nullopt, self_signed->url("/hello"), false},
      {"the leaf itself named as CA file, wrong host", pki_->other_cert, other_name->url("/hello"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("LDV_SITE_CA_FILE",
                  c.ca_file ? std::optional<std::string>(c.ca_file->string()) : std::optional<std::string>());
    Request request = get(c.url + "?access_token=SECRET");
    if (c.accepted) {
      const Response response = perform(request);
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, "hello");
    } else {
      try {
        perform(request);
        ADD_FAILURE() << "accepted";
      } catch (const TransportError& error) {
        EXPECT_EQ(std::string(error.what()).find("SECRET"), std::string::npos) << error.what();
      }
    }
  }
}

TEST_F(HttpsTest, AnUnusableCaFileFailsTheRequest) {
  TestServer* leaf = tls_server(pki_->leaf_cert, pki_->leaf_key);
  for (const fs::path& file : {pki_->not_a_cert, pki_->dir / "absent.pem"}) {
    SCOPED_TRACE(file.string());
    ScopedEnv env("LDV_SITE_CA_FILE", file.string());
    try {
      perform(get(leaf->url("/hello")));
      ADD_FAILURE() << "accepted";
    } catch (const TransportError& error) {
      EXPECT_NE(std::string(error.what()).find("LDV_SITE_CA_FILE"), std::string::npos) << error.what();
    }
  }
}

TEST_F(HttpsTest, NoRedirectFromHttpsDownToHttp) {
  TestServer* leaf = tls_server(pki_->leaf_cert, pki_->leaf_key);
  TestServer plain(std::make_unique<httplib::Server>());
  plain.routes().Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  plain.start();
  ScopedEnv env("LDV_SITE_CA_FILE", pki_->ca_cert.string());
  Request request = get(leaf->url("/down?port=" + std::to_string(plain.port())));
  request.bearer_token = "tok";
  EXPECT_THROW(perform(request), TransportError);
  EXPECT_TRUE(plain.seen().empty());
}

}  // namespace
}  // namespace ldv::net
