// Loopback servers for the scrape tests: one that answers too late for any
// scrape timeout, one that keeps the headers it was sent, and an OAuth2
// token endpoint.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quarnel::promengine::scrape::testing {

// A socket listening on a free loopback port (its number in *port).
inline int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    *port = ntohs(a.sin_port);
  }
  return fd;
}

// Accepts connections and answers none of them before its delay has passed.
class SlowServer {
 public:
  explicit SlowServer(std::chrono::milliseconds delay) : delay_(delay) {
    fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SlowServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  SlowServer(const SlowServer&) = delete;
  SlowServer& operator=(const SlowServer&) = delete;
  int Port() const { return port_; }

 private:
  void Serve() {
    std::vector<int> conns;
    for (;;) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(delay_.count())) <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      conns.push_back(c);
    }
    for (int c : conns) ::close(c);
  }

  std::chrono::milliseconds delay_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Answers every request with an empty page, or with a redirect to
// `redirect` for a request of another path, and keeps the header lines of
// the last request.
class HeaderServer {
 public:
  explicit HeaderServer(std::string redirect = "") : redirect_(std::move(redirect)) {
    fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HeaderServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  HeaderServer(const HeaderServer&) = delete;
  HeaderServer& operator=(const HeaderServer&) = delete;
  int Port() const { return port_; }
  // The value of the header of the last request (names compared without case).
  std::string Header(std::string_view name) {
    std::lock_guard lock(mu_);
    size_t pos = 0;
    while ((pos = request_.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      size_t colon = request_.find(':', pos);
      size_t end = request_.find("\r\n", pos);
      if (colon == std::string::npos || end == std::string::npos || colon > end) continue;
      if (strncasecmp(request_.data() + pos, name.data(), name.size()) == 0 && colon - pos == name.size()) {
        size_t v = colon + 1;
        while (v < end && request_[v] == ' ') ++v;
        return request_.substr(v, end - v);
      }
    }
    return "";
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      ssize_t n;
      while (req.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0) {
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        request_ = req;
      }
      std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      if (!redirect_.empty() && req.rfind("GET " + redirect_ + " ", 0) != 0) {
        answer = "HTTP/1.1 302 Found\r\nLocation: " + redirect_ + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string redirect_;
  std::mutex mu_;
  std::string request_;
};

// An OAuth2 token endpoint: answers every request with status and the
// JSON body its answer function gives for the request's number (1, 2, ...),
// and keeps the last request whole (head and form body).
class TokenServer {
 public:
  using Answer = std::function<std::pair<int, std::string>(int n)>;
  explicit TokenServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TokenServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  TokenServer(const TokenServer&) = delete;
  TokenServer& operator=(const TokenServer&) = delete;
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }
  int Requests() {
    std::lock_guard lock(mu_);
    return n_;
  }
  std::string LastRequest() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      ssize_t n;
      size_t head_end = std::string::npos;
      size_t want = 0;
      while ((n = ::read(c, buf, sizeof buf)) > 0) {
        req.append(buf, static_cast<size_t>(n));
        if (head_end == std::string::npos && (head_end = req.find("\r\n\r\n")) != std::string::npos) {
          head_end += 4;
          const size_t cl = req.find("Content-Length: ");
          if (cl != std::string::npos && cl < head_end) want = std::stoul(req.substr(cl + 16));
        }
        if (head_end != std::string::npos && req.size() >= head_end + want) break;
      }
      int number;
      {
        std::lock_guard lock(mu_);
        request_ = req;
        number = ++n_;
      }
      auto [status, body] = answer_(number);
      const std::string answer = "HTTP/1.1 " + std::to_string(status) +
                                 " X\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }

  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string request_;
  int n_ = 0;
};

}  // namespace quarnel::promengine::scrape::testing
