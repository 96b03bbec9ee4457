// HTTP/2 connection keepalive rules, seen from a raw socket that reads the
// server's frames.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "internal/httpserver/server.h"

namespace quarnel::httpserver {
namespace {

using std::chrono::milliseconds;

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  std::string payload;
};

constexpr uint8_t kPing = 6, kGoAway = 7;

class RawH2 {
 public:
  explicit RawH2(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{.tv_sec = 20, .tv_usec = 0};  // a safety net only: a hung server fails the test
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
    SendFrame(4, 0, "");  // SETTINGS
  }
  ~RawH2() { ::close(fd_); }

  void Send(const std::string& bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void SendFrame(uint8_t type, uint8_t flags, const std::string& payload) {
    std::string h(9, '\0');
    h[0] = static_cast<char>(payload.size() >> 16);
    h[1] = static_cast<char>(payload.size() >> 8);
    h[2] = static_cast<char>(payload.size());
    h[3] = static_cast<char>(type);
    h[4] = static_cast<char>(flags);
    Send(h + payload);
  }
  // The next frame; nullopt once the server closed the connection.
  std::optional<Frame> Next() {
    std::string h;
    if (!ReadN(9, h)) return std::nullopt;
    size_t n = (size_t(uint8_t(h[0])) << 16) | (size_t(uint8_t(h[1])) << 8) | uint8_t(h[2]);
    Frame f{.type = uint8_t(h[3]), .flags = uint8_t(h[4]), .payload = {}};
    if (!ReadN(n, f.payload)) return std::nullopt;
    return f;
  }
  // The next frame of type, skipping others; nullopt at the end.
  std::optional<Frame> NextOf(uint8_t type) {
    for (;;) {
      std::optional<Frame> f = Next();
      if (!f || f->type == type) return f;
    }
  }
  bool ClosedAfterwards() {
    for (;;) {
      std::optional<Frame> f = Next();
      if (!f) return true;
    }
  }

 private:
  bool ReadN(size_t n, std::string& out) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_, out.data() + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
};

uint32_t GoAwayCode(const Frame& f) {
  return (uint32_t(uint8_t(f.payload[4])) << 24) | (uint32_t(uint8_t(f.payload[5])) << 16) |
         (uint32_t(uint8_t(f.payload[6])) << 8) | uint8_t(f.payload[7]);
}

TEST(HTTP2KeepaliveTest, ConnectionRulesSendGoAwayOrPingAndClose) {
  struct Case {
    std::string name;
    HTTP2Keepalive k;
    int pings_sent;  // PINGs the client sends, gap_ms apart
    int gap_ms;
    uint8_t first;  // the frame the rule shows first
    uint32_t code;  // its GOAWAY code
    std::string debug;
  } cases[] = {
      {"max age", {.max_age = milliseconds(50)}, 0, 0, kGoAway, 0, "max_age"},
      {"max idle", {.max_idle = milliseconds(50)}, 0, 0, kGoAway, 0, "max_idle"},
      {"unanswered ping", {.ping_time = milliseconds(50), .ping_timeout = milliseconds(50)}, 0, 0, kPing, 0, ""},
      {"too many pings",
       {.max_age = std::chrono::hours(1), .min_ping_interval = std::chrono::hours(1)},
       4,
       0,
       kGoAway,
       11,
       "too_many_pings"},
      // Without streams, pings are held to 2 hours unless permitted.
      {"pings without streams",
       {.max_age = milliseconds(300), .min_ping_interval = milliseconds(1), .permit_ping_without_stream = false},
       4,
       5,
       kGoAway,
       11,
       "too_many_pings"},
      {"pings permitted without streams",
       {.max_age = milliseconds(300), .min_ping_interval = milliseconds(1), .permit_ping_without_stream = true},
       4,
       5,
       kGoAway,
       0,
       "max_age"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = Server::New({.handler = nethttp::MakeHandler([](nethttp::ResponseWriter&, nethttp::ServerRequest&) {}),
                            .io_threads = 1,
                            .h2_keepalive = c.k});
    Result<Listener> l = Listener::Tcp("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    int port = l->Port();
    ASSERT_FALSE(srv->Serve(std::move(*l)));
    RawH2 conn(port);
    for (int i = 0; i < c.pings_sent; ++i) {
      conn.SendFrame(kPing, 0, std::string(8, char('a' + i)));
      std::this_thread::sleep_for(milliseconds(c.gap_ms));
    }
    std::optional<Frame> f = conn.NextOf(c.first);
    ASSERT_TRUE(f.has_value());
    if (c.first == kGoAway) {
      EXPECT_EQ(GoAwayCode(*f), c.code);
      EXPECT_EQ(f->payload.substr(8), c.debug);
    } else {
      EXPECT_EQ(f->flags & 1, 0) << "a PING of the server, not an ACK";
    }
    EXPECT_TRUE(conn.ClosedAfterwards());
    srv->Shutdown();
  }
}

TEST(HTTP2KeepaliveTest, AnsweredPingsKeepTheConnection) {
  auto srv = Server::New({.handler = nethttp::MakeHandler([](nethttp::ResponseWriter&, nethttp::ServerRequest&) {}),
                          .io_threads = 1,
                          .h2_keepalive = {.ping_time = milliseconds(20), .ping_timeout = milliseconds(2000)}});
  Result<Listener> l = Listener::Tcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  int port = l->Port();
  ASSERT_FALSE(srv->Serve(std::move(*l)));
  auto conn_owner = std::make_unique<RawH2>(port);
  RawH2& conn = *conn_owner;
  for (int i = 0; i < 3; ++i) {
    std::optional<Frame> ping = conn.NextOf(kPing);
    ASSERT_TRUE(ping.has_value()) << "closed before ping " << i;
    ASSERT_EQ(ping->flags & 1, 0);
    conn.SendFrame(kPing, 1, ping->payload);  // ACK
  }
  conn_owner.reset();
  srv->Shutdown();
}

}  // namespace
}  // namespace quarnel::httpserver
