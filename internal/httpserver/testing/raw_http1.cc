/*
 * Talks to a loopback port in raw bytes. Send writes them as given, while Response and
 * ClosedWithin both read through Fill, which appends to one buffer. Bytes beyond a complete
 * response stay there for the next call, so pipelined answers come out one by one.
 */
#include "internal/httpserver/testing/raw_http1.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarnel::httpserver::testing {

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

RawHTTP1::RawHTTP1(int port) : fd_(ConnectLoopback(port)), connected_(fd_ >= 0) {}

RawHTTP1::~RawHTTP1() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawHTTP1::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error instead of SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::pair<int, std::string> RawHTTP1::Response(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    size_t head_end = in_.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string head = in_.substr(0, head_end);
      size_t at = head.find("Content-Length: ");
      // The header name with its colon and space is 16 characters long, and stoul stops at the
      // line end. Without the header the body counts as empty.
      size_t len = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      if (in_.size() >= head_end + 4 + len) {
        // "HTTP/1.1 " is 9 characters, so "HTTP/1.1 204 No Content" gives 204.
        int status = std::stoi(head.substr(9, 3));
        std::string body = in_.substr(head_end + 4, len);
        in_.erase(0, head_end + 4 + len);
        return {status, body};
      }
    }
    if (!Fill(until)) return {0, ""};
  }
}

bool RawHTTP1::ClosedWithin(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (Fill(until)) {
  }
  return closed_;
}

bool RawHTTP1::Fill(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  // Less than a whole millisecond left counts as none.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  in_.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace quarnel::httpserver::testing
