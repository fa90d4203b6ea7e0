#include "tests/models/v1/features/hub_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace ldv::models::v1::testing {
namespace {

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

HubTestServer::HubTestServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket() failed");
  int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HubTestServer::~HubTestServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
}

std::string HubTestServer::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HubTestServer::add_file(const std::string& repo_id, const std::string& filename,
                             std::shared_ptr<const std::string> content, bool lfs, const std::string& etag) {
  std::lock_guard<std::mutex> guard(mutex_);
  Entry entry{std::move(content), lfs, etag};
  resolve_["/" + repo_id + "/resolve/main/" + filename] = entry;
  if (lfs) cdn_["/cdn/" + etag] = entry;
}

void HubTestServer::set_commit(const std::string& commit) {
  std::lock_guard<std::mutex> guard(mutex_);
  commit_ = commit;
}

void HubTestServer::cut_next_transfer_after(std::uint64_t bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  cut_after_ = bytes;
}

void HubTestServer::ignore_next_range() {
  std::lock_guard<std::mutex> guard(mutex_);
  ignore_range_ = true;
}

void HubTestServer::announce_size(std::optional<std::uint64_t> size) {
  std::lock_guard<std::mutex> guard(mutex_);
  announced_size_ = size;
}

void HubTestServer::fail_resolve_with(std::optional<int> status) {
  std::lock_guard<std::mutex> guard(mutex_);
  resolve_failure_ = status;
}

std::vector<HubTestServer::Request> HubTestServer::requests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_;
}

int HubTestServer::count(const std::string& method, const std::string& path_suffix) const {
  std::lock_guard<std::mutex> guard(mutex_);
  int n = 0;
  for (const auto& request : requests_) {
    if (request.method == method && request.path.size() >= path_suffix.size() &&
        request.path.compare(request.path.size() - path_suffix.size(), path_suffix.size(), path_suffix) == 0) {
      ++n;
    }
  }
  return n;
}

void HubTestServer::clear_requests() {
  std::lock_guard<std::mutex> guard(mutex_);
  requests_.clear();
}

void HubTestServer::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    workers_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

void HubTestServer::handle(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  std::istringstream lines(head.substr(0, head.find("\r\n\r\n")));
  std::string method, path, version, line;
  lines >> method >> path >> version;
  std::getline(lines, line);
  std::string range;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon != std::string::npos && lower(line.substr(0, colon)) == "range") range = line.substr(colon + 2);
  }

  Entry entry;
  bool found_resolve = false, found_cdn = false;
  std::string commit;
  std::optional<std::uint64_t> announced;
  std::optional<int> failure;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.push_back({method, path, range});
    commit = commit_;
    announced = announced_size_;
    failure = resolve_failure_;
    if (auto it = resolve_.find(path); it != resolve_.end()) {
      entry = it->second;
      found_resolve = true;
    } else if (auto cdn = cdn_.find(path); cdn != cdn_.end()) {
      entry = cdn->second;
      found_cdn = true;
    }
  }

  if (!found_resolve && !found_cdn) {
    const std::string response =
        "HTTP/1.1 404 Not Found\r\nX-Error-Code: EntryNotFound\r\nX-Error-Message: Entry not found\r\n"
        "Content-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(fd, response.data(), response.size());
    return;
  }
  if (found_resolve && failure) {
    const std::string response = "HTTP/1.1 " + std::to_string(*failure) +
                                 " Failure\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(fd, response.data(), response.size());
    return;
  }
  if (found_resolve && entry.lfs) {
    std::ostringstream response;
    response << "HTTP/1.1 302 Found\r\nLocation: " << endpoint() << "/cdn/" << entry.etag << "\r\n"
             << "X-Repo-Commit: " << commit << "\r\nX-Linked-Etag: \"" << entry.etag << "\"\r\n"
             << "X-Linked-Size: " << announced.value_or(entry.content->size()) << "\r\n"
             << "ETag: W/\"git-" << entry.etag.substr(0, 8) << "\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const std::string text = response.str();
    send_all(fd, text.data(), text.size());
    return;
  }
  if (found_resolve && method == "HEAD") {
    // A small file kept in git: no redirect, the ETag is its identity.
    std::ostringstream response;
    response << "HTTP/1.1 200 OK\r\nX-Repo-Commit: " << commit << "\r\nETag: \"" << entry.etag << "\"\r\n"
             << "Content-Length: " << entry.content->size() << "\r\nConnection: close\r\n\r\n";
    const std::string text = response.str();
    send_all(fd, text.data(), text.size());
    return;
  }
  send_content(fd, method, entry, range);
}

void HubTestServer::send_content(int fd, const std::string& method, const Entry& entry, const std::string& range) {
  const std::string& content = *entry.content;
  std::uint64_t begin = 0;
  bool partial = false;
  std::optional<std::uint64_t> cut;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (method == "GET") {
      cut = cut_after_;
      cut_after_.reset();
      if (!range.empty() && !ignore_range_) {
        begin = std::stoull(range.substr(range.find('=') + 1));
        partial = true;
      }
      if (!range.empty()) ignore_range_ = false;
    }
  }
  std::ostringstream response;
  if (partial && begin >= content.size()) {
    response << "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" << content.size()
             << "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const std::string text = response.str();
    send_all(fd, text.data(), text.size());
    return;
  }
  const std::uint64_t length = content.size() - begin;
  if (partial) {
    response << "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " << begin << "-" << content.size() - 1 << "/"
             << content.size() << "\r\n";
  } else {
    response << "HTTP/1.1 200 OK\r\n";
  }
  response << "Content-Length: " << length << "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n";
  const std::string text = response.str();
  if (!send_all(fd, text.data(), text.size()) || method == "HEAD") return;
  const std::uint64_t to_send = cut ? std::min(*cut, length) : length;
  send_all(fd, content.data() + begin, static_cast<std::size_t>(to_send));
}

}  // namespace ldv::models::v1::testing
