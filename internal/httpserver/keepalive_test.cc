// HTTP/2 connection keepalive rules and the graceful drain of both
// protocols, seen from raw sockets that read what the server sends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpserver/server.h"
#include "internal/httpserver/testing/held_call.h"

namespace quarnel::httpserver {
namespace {

using std::chrono::milliseconds;

struct H2Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  int32_t stream = 0;
  std::string payload;
};

constexpr uint8_t kDataFrame = 0, kHeadersFrame = 1, kRstStreamFrame = 3, kSettingsFrame = 4, kPingFrame = 6,
                  kGoAwayFrame = 7;
constexpr uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4;
constexpr int32_t kHighestStream = 0x7fffffff;

std::string Be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

uint32_t Be32At(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint8_t(s[at + 3]);
}

// A socket connected to 127.0.0.1:port whose reads give up after 20 s (a
// safety net only: a hung server fails the test).
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

class RawH2 {
 public:
  explicit RawH2(int port) {
    fd_ = ConnectLoopback(port);
    Send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
    SendFrame(4, 0, "");  // SETTINGS
  }
  ~RawH2() { ::close(fd_); }

  void Send(const std::string& bytes) {
    if (piece_ == 0) {
      ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
      return;
    }
    for (size_t at = 0; at < bytes.size(); at += piece_) {
      size_t n = std::min(piece_, bytes.size() - at);
      ASSERT_EQ(::write(fd_, bytes.data() + at, n), ssize_t(n));
      std::this_thread::sleep_for(milliseconds(1));  // so that the server reads the pieces apart
    }
  }
  // From now on, every write goes out n bytes at a time (0: whole).
  void WriteInPieces(size_t n) {
    piece_ = n;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  void SendFrame(uint8_t type, uint8_t flags, const std::string& payload, int32_t stream = 0) {
    std::string h(5, '\0');
    h[0] = static_cast<char>(payload.size() >> 16);
    h[1] = static_cast<char>(payload.size() >> 8);
    h[2] = static_cast<char>(payload.size());
    h[3] = static_cast<char>(type);
    h[4] = static_cast<char>(flags);
    Send(h + Be32(uint32_t(stream)) + payload);
  }
  // A GET of path on a new stream, its fields as literals (no table, no
  // Huffman coding).
  void SendGet(int32_t stream, const std::string& path) {
    std::string block;
    for (auto [name, value] : {std::pair<std::string, std::string>{":method", "GET"},
                               {":scheme", "http"},
                               {":path", path},
                               {":authority", "localhost"}}) {
      block += '\0';
      block += char(name.size());
      block += name;
      block += char(value.size());
      block += value;
    }
    SendFrame(kHeadersFrame, kEndHeaders | kEndStream, block, stream);
  }
  // The next frame; nullopt once the server closed the connection.
  std::optional<H2Frame> Next() {
    std::string h;
    if (!ReadN(9, h)) return std::nullopt;
    size_t n = (size_t(uint8_t(h[0])) << 16) | (size_t(uint8_t(h[1])) << 8) | uint8_t(h[2]);
    H2Frame f{
        .type = uint8_t(h[3]), .flags = uint8_t(h[4]), .stream = int32_t(Be32At(h, 5) & 0x7fffffff), .payload = {}};
    if (!ReadN(n, f.payload)) return std::nullopt;
    return f;
  }
  // The next frame of type, skipping others; nullopt at the end.
  std::optional<H2Frame> NextOf(uint8_t type) {
    for (;;) {
      std::optional<H2Frame> f = Next();
      if (!f || f->type == type) return f;
    }
  }
  // The next PING the server sends (not an ACK); nullopt at the end.
  std::optional<H2Frame> NextServerPing() {
    for (;;) {
      std::optional<H2Frame> f = NextOf(kPingFrame);
      if (!f || (f->flags & kAck) == 0) return f;
    }
  }
  bool ClosedAfterwards() {
    for (;;) {
      std::optional<H2Frame> f = Next();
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
  size_t piece_ = 0;
};

uint32_t GoAwayCode(const H2Frame& f) { return Be32At(f.payload, 4); }
int32_t GoAwayLastStream(const H2Frame& f) { return int32_t(Be32At(f.payload, 0) & 0x7fffffff); }

TEST(HTTP2KeepaliveTest, ConnectionRulesSendGoAwayOrPingAndClose) {
  struct Case {
    std::string name;
    HTTP2Keepalive k;
    int pings_sent;  // PINGs the client sends, gap_ms apart
    int gap_ms;
    uint8_t first;  // the frame the rule shows first
    uint32_t code;  // the code of its last GOAWAY
    std::string debug;
    bool answer = true;  // whether the client answers the PING of a graceful GOAWAY
  } cases[] = {
      {"max age", {.max_age = milliseconds(50)}, 0, 0, kGoAwayFrame, 0, "max_age"},
      {"max idle, the drain's ping unanswered",
       {.max_idle = milliseconds(50)},
       0,
       0,
       kGoAwayFrame,
       0,
       "max_idle",
       false},
      {"unanswered ping", {.ping_time = milliseconds(50), .ping_timeout = milliseconds(50)}, 0, 0, kPingFrame, 0, ""},
      {"too many pings",
       {.max_age = std::chrono::hours(1), .min_ping_interval = std::chrono::hours(1)},
       4,
       0,
       kGoAwayFrame,
       11,
       "too_many_pings"},
      // Without streams, pings are held to 2 hours unless permitted.
      {"pings without streams",
       {.max_age = milliseconds(300), .min_ping_interval = milliseconds(1), .permit_ping_without_stream = false},
       4,
       5,
       kGoAwayFrame,
       11,
       "too_many_pings"},
      {"pings permitted without streams",
       {.max_age = milliseconds(300), .min_ping_interval = milliseconds(1), .permit_ping_without_stream = true},
       4,
       5,
       kGoAwayFrame,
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
      conn.SendFrame(kPingFrame, 0, std::string(8, char('a' + i)));
      std::this_thread::sleep_for(milliseconds(c.gap_ms));
    }
    std::optional<H2Frame> f = conn.NextOf(c.first);
    ASSERT_TRUE(f.has_value());
    if (c.first == kGoAwayFrame && c.code == 0) {
      // Graceful: a first GOAWAY that refuses no stream, then a PING; the
      // last GOAWAY once the PING is answered, or a while later if not.
      EXPECT_EQ(GoAwayLastStream(*f), kHighestStream);
      EXPECT_EQ(GoAwayCode(*f), 0u);
      std::optional<H2Frame> ping = conn.NextServerPing();
      ASSERT_TRUE(ping.has_value());
      if (c.answer) conn.SendFrame(kPingFrame, kAck, ping->payload);
      f = conn.NextOf(kGoAwayFrame);
      ASSERT_TRUE(f.has_value());
    }
    if (c.first == kGoAwayFrame) {
      EXPECT_EQ(GoAwayLastStream(*f), 0);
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
    std::optional<H2Frame> ping = conn.NextOf(kPingFrame);
    ASSERT_TRUE(ping.has_value()) << "closed before ping " << i;
    ASSERT_EQ(ping->flags & 1, 0);
    conn.SendFrame(kPingFrame, 1, ping->payload);  // ACK
  }
  conn_owner.reset();
  srv->Shutdown();
}

// A drain while a call runs, seen by a client like a gRPC one: its new
// stream 3 crossed the server's first GOAWAY, and every stream a GOAWAY
// refuses it resets, including stream 5, numbered but not sent yet. The
// running call must end whole and the connection without a protocol error;
// so too when the client's frames come a few bytes at a time.
TEST(HTTP2DrainTest, StreamsCrossingTheGoAwayLeaveTheRunningCallWhole) {
  const std::string slow_body(40000, 's');  // within the client's default window
  for (size_t piece : {size_t{0}, size_t{4}}) {
    SCOPED_TRACE(piece == 0 ? "whole frames" : "frames in pieces");
    testing::HeldCall held;
    auto handler = nethttp::MakeHandler([&](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
      if (r.path == "/slow") {
        held.Hold();
        (void)w.Write(slow_body);
        return;
      }
      (void)w.Write("fast");
    });
    // A long ping timeout: the last GOAWAY waits for the client's answer
    // however slow the machine is.
    auto srv = Server::New(
        {.handler = handler, .io_threads = 1, .h2_keepalive = {.ping_timeout = std::chrono::seconds(60)}});
    Result<Listener> l = Listener::Tcp("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    int port = l->Port();
    ASSERT_FALSE(srv->Serve(std::move(*l)));
    {
      RawH2 conn(port);
      conn.SendGet(1, "/slow");
      held.WaitHeld();
      srv->Drain();
      conn.WriteInPieces(piece);

      std::vector<H2Frame> goaways;
      std::map<int32_t, std::string> bodies;
      std::map<int32_t, bool> ended;
      std::map<int32_t, uint32_t> server_resets;
      std::set<int32_t> numbered = {3, 5};  // the client's streams after the first
      const std::string marker = "resetsin";
      bool crossed = false;
      for (std::optional<H2Frame> f = conn.Next(); f; f = conn.Next()) {
        if (f->type == kSettingsFrame && (f->flags & kAck) == 0) conn.SendFrame(kSettingsFrame, kAck, "");
        if (f->type == kPingFrame && (f->flags & kAck) == 0) conn.SendFrame(kPingFrame, kAck, f->payload);
        if (f->type == kPingFrame && (f->flags & kAck) != 0 && f->payload == marker) held.Release();
        if (f->type == kDataFrame) bodies[f->stream] += f->payload;
        if ((f->type == kDataFrame || f->type == kHeadersFrame) && (f->flags & kEndStream) != 0)
          ended[f->stream] = true;
        if (f->type == kRstStreamFrame) server_resets[f->stream] = Be32At(f->payload, 0);
        if (f->type != kGoAwayFrame) continue;
        goaways.push_back(*f);
        if (!crossed) {
          conn.SendGet(3, "/fast");  // written before the client read the GOAWAY
          crossed = true;
        }
        for (int32_t id : numbered) {
          if (id > GoAwayLastStream(*f)) conn.SendFrame(kRstStreamFrame, 0, Be32(8), id);  // CANCEL
        }
        std::erase_if(numbered, [&](int32_t id) { return id > GoAwayLastStream(*f); });
        // The slow call answers once the resets are in (the server answers
        // this PING after reading them).
        if (GoAwayLastStream(*f) != kHighestStream) conn.SendFrame(kPingFrame, 0, marker);
      }
      held.Release();
      ASSERT_FALSE(goaways.empty());
      for (const H2Frame& g : goaways) EXPECT_EQ(GoAwayCode(g), 0u) << g.payload.substr(8);
      EXPECT_TRUE(ended[1]) << "the running call did not end";
      EXPECT_EQ(bodies[1], slow_body);
      // The stream that crossed the first GOAWAY was taken and served.
      EXPECT_EQ(GoAwayLastStream(goaways.back()), 3);
      EXPECT_TRUE(ended[3]);
      EXPECT_EQ(bodies[3], "fast");
      EXPECT_TRUE(server_resets.empty());
    }
    srv->Shutdown();
  }
}

// An HTTP/1.1 socket: connects, sends, reads until the peer closes.
class RawH1 {
 public:
  explicit RawH1(int port) { fd_ = ConnectLoopback(port); }
  ~RawH1() { ::close(fd_); }
  void Send(const std::string& s) { EXPECT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // What came until `until` is seen; "" when nothing came.
  std::string ReadUntil(const std::string& until) {
    std::string got;
    char buf[4096];
    while (got.find(until) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    return got;
  }
  // True once the server closed the connection (and nothing more came).
  bool ClosedByServer() {
    char b = 0;
    return ::recv(fd_, &b, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
};

// A drain closes an HTTP/1.1 connection that waits for its next request at
// once, and one whose request is running once its answer went out, with
// "Connection: close": no answer is cut off when the server then shuts
// down.
TEST(HTTP1DrainTest, IdleConnectionsCloseAndRunningRequestsAreAnsweredFirst) {
  testing::HeldCall held;
  auto handler = nethttp::MakeHandler([&](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    if (r.path == "/slow") held.Hold();
    (void)w.Write(r.path);
  });
  auto srv = Server::New({.handler = handler, .io_threads = 1});
  Result<Listener> l = Listener::Tcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const int port = l->Port();
  ASSERT_FALSE(srv->Serve(std::move(*l)));
  RawH1 idle(port);
  idle.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string first = idle.ReadUntil("/fast");
  ASSERT_NE(first.find("200 OK"), std::string::npos) << first;
  RawH1 busy(port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  held.WaitHeld();

  srv->Drain();
  EXPECT_TRUE(idle.ClosedByServer());
  held.Release();
  const std::string answer = busy.ReadUntil("/slow");
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_TRUE(busy.ClosedByServer());
  for (int i = 0; i < 2000 && srv->ActiveConnections() > 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(srv->ActiveConnections(), 0u);
  srv->Shutdown();
}

// A drain closes the listener: a connection made after it is refused, or
// closed unserved when it came as the listener closed. Of the requests in
// progress, only one whose handler runs counts as an answer pending (until
// it went out), not one whose body is still arriving.
TEST(HTTP1DrainTest, ADrainStopsAcceptingAndCountsOnlyAnswersUnderWay) {
  testing::HeldCall held;
  auto handler = nethttp::MakeHandler([&](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    if (r.path == "/slow") held.Hold();
    (void)w.Write(r.path);
  });
  auto srv = Server::New({.handler = handler, .io_threads = 2});
  Result<Listener> l = Listener::Tcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const int port = l->Port();
  ASSERT_FALSE(srv->Serve(std::move(*l)));
  RawH1 busy(port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  held.WaitHeld();
  RawH1 half(port);
  half.Send("POST /half HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
  for (int i = 0; i < 2000 && srv->ActiveConnections() < 2; ++i) std::this_thread::sleep_for(milliseconds(5));
  std::this_thread::sleep_for(milliseconds(100));  // the half body is read
  EXPECT_EQ(srv->AnswersPending(), 1u);

  // A connection, or -1 when refused.
  auto try_connect = [port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
  };
  srv->Drain();
  for (int i = 0; i < 20; ++i) {
    // Refused, or accepted as the listener closed and closed unanswered.
    const int fd = try_connect();
    if (fd < 0) break;
    const std::string req = "GET /late HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    ASSERT_LE(n, 0) << "a connection made after the drain was served: "
                    << std::string(buf, size_t(std::max<ssize_t>(n, 0)));
    std::this_thread::sleep_for(milliseconds(5));
  }
  const int late = try_connect();
  EXPECT_LT(late, 0) << "still accepting after the drain";
  if (late >= 0) ::close(late);
  held.Release();
  const std::string answer = busy.ReadUntil("/slow");
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  for (int i = 0; i < 2000 && srv->AnswersPending() > 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(srv->AnswersPending(), 0u);
  EXPECT_GE(srv->ActiveConnections(), 1u);  // the half body's, still open
  srv->Shutdown();
  EXPECT_TRUE(half.ClosedByServer());
}

}  // namespace
}  // namespace quarnel::httpserver
