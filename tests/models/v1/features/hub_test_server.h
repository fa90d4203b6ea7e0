#pragma once
// A small stand-in for the Hub on 127.0.0.1: the resolve address answers HEAD and GET the way the
// Hub does (commit and ETag headers; large files redirected to a content address that serves
// byte ranges), and faults can be switched on to test resumption and error paths.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ldv::models::v1::testing {

class HubTestServer {
 public:
  HubTestServer();
  ~HubTestServer();
  HubTestServer(const HubTestServer&) = delete;
  HubTestServer& operator=(const HubTestServer&) = delete;

  std::string endpoint() const;  // "http://127.0.0.1:<port>"
  int port() const { return port_; }

  // Serves `content` as <repo_id>/resolve/main/<filename>. Large-file entries ("lfs") are
  // redirected to /cdn/<etag> with X-Linked-Etag and X-Linked-Size, like the Hub's.
  void add_file(const std::string& repo_id, const std::string& filename, std::shared_ptr<const std::string> content,
                bool lfs, const std::string& etag);
  void set_commit(const std::string& commit);

  // Faults, each for the next GET of file content only.
  void cut_next_transfer_after(std::uint64_t bytes);  // sends the headers, then closes early
  void ignore_next_range();                           // answers 200 with the whole file
  // Announces this size in X-Linked-Size for every HEAD (a server that lies about the file).
  void announce_size(std::optional<std::uint64_t> size);
  // Answers every request for a resolve address with this status (a Hub that is down).
  void fail_resolve_with(std::optional<int> status);

  struct Request {
    std::string method;
    std::string path;
    std::string range;  // "" when no Range header
  };
  std::vector<Request> requests() const;
  int count(const std::string& method, const std::string& path_suffix) const;
  void clear_requests();

 private:
  struct Entry {
    std::shared_ptr<const std::string> content;
    bool lfs = false;
    std::string etag;
  };
  void accept_loop();
  void handle(int fd);
  void send_content(int fd, const std::string& method, const Entry& entry, const std::string& range);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::map<std::string, Entry> resolve_;  // "/<repo>/resolve/main/<file>"
  std::map<std::string, Entry> cdn_;      // "/cdn/<etag>"
  std::string commit_ = "0123456789abcdef0123456789abcdef01234567";
  std::optional<std::uint64_t> cut_after_;
  bool ignore_range_ = false;
  std::optional<std::uint64_t> announced_size_;
  std::optional<int> resolve_failure_;
  std::vector<Request> requests_;
};

}  // namespace ldv::models::v1::testing
