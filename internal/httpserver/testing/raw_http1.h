// A plain HTTP/1.1 client on a blocking socket, for byte streams no client
// program sends on request: a request split at chosen places with pauses,
// requests pipelined in one write, a body trickled in, a body never ended.
//
//   RawHTTP1 conn(port);
//   conn.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc");
//   auto [status, body] = conn.Response();
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace quarnel::httpserver::testing {

// A blocking TCP socket connected to the loopback port; -1 when it fails.
int ConnectLoopback(int port);

class RawHTTP1 {
 public:
  // Connects to the loopback port (Connected tells whether it did).
  explicit RawHTTP1(int port);
  ~RawHTTP1();
  RawHTTP1(const RawHTTP1&) = delete;
  RawHTTP1& operator=(const RawHTTP1&) = delete;
  bool Connected() const { return connected_; }
  // False once the peer no longer takes bytes.
  bool Send(std::string_view bytes);
  // The next response's status and body (Content-Length framed); status 0
  // when the connection ended first or nothing came within `wait`.
  std::pair<int, std::string> Response(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Whether the server closed the connection within `wait` (after the
  // responses already read).
  bool ClosedWithin(std::chrono::milliseconds wait);

 private:
  // Reads what comes before `until`; false at the end of the stream or the time.
  bool Fill(std::chrono::steady_clock::time_point until);
  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
  bool closed_ = false;
};

}  // namespace quarnel::httpserver::testing
