/*
 * Checks the parser and encoder on literal bytes, and the client against FakeServer, a loopback
 * server running on its own thread. A handler reads commands with ReadCommand and answers with
 * Send; when it returns, the server closes that connection and accepts the next. Accepted counts
 * connections, which tells a kept connection from a new one. OptionsFor points a client at the
 * server with short time-outs so that silence fails quickly. Tests declare the server before the
 * client, so the client goes first and the handler can finish.
 */
#include "receiver/redisreceiver/internal/resp/resp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

namespace quarnel::redisreceiver::resp {
namespace {

using namespace std::chrono_literals;

TEST(ParseReplyTest, Kinds) {
  struct Case {
    std::string in;
    ReplyKind kind;
    std::string text;
    size_t consumed;
  };
  // consumed covers the first reply alone: the error line takes 1 + 19 + 2 = 22 bytes and leaves
  // "+OK" behind it unread. The bulk body "a\r\nbc" shows that the length, not a line break, ends
  // a bulk string.
  const std::vector<Case> cases = {
      {"+OK\r\n", ReplyKind::SimpleString, "OK", 5},
      {"-ERR unknown command\r\n+OK\r\n", ReplyKind::Error, "ERR unknown command", 22},
      {":-12\r\n", ReplyKind::Integer, "-12", 6},
      {"$5\r\na\r\nbc\r\n", ReplyKind::Bulk, "a\r\nbc", 11},
      {"$0\r\n\r\n", ReplyKind::Bulk, "", 6},
      {"$-1\r\n", ReplyKind::Null, "", 5},
  };
  for (const Case& c : cases) {
    Result<Parsed> p = ParseReply(c.in);
    ASSERT_TRUE(p.ok()) << Quote(c.in) << ": " << p.error().Message();
    EXPECT_EQ(p->consumed, c.consumed) << Quote(c.in);
    EXPECT_EQ(p->reply.kind, c.kind) << Quote(c.in);
    EXPECT_EQ(p->reply.text, c.text) << Quote(c.in);
    // Every shorter prefix is incomplete, never an error, and asks for more.
    for (size_t n = 0; n < c.consumed; ++n) {
      Result<Parsed> part = ParseReply(std::string_view(c.in).substr(0, n));
      ASSERT_TRUE(part.ok()) << Quote(c.in.substr(0, n)) << ": " << part.error().Message();
      EXPECT_EQ(part->consumed, 0u);
      // need must exceed what is there, or a reader asking for that many bytes would make no
      // progress.
      EXPECT_GT(part->need, n);
    }
  }
  EXPECT_EQ(ParseReply(":42\r\n")->reply.integer, 42);
  // A bulk header tells how much is needed.
  EXPECT_EQ(ParseReply("$100\r\nab")->need, 108u);
}

TEST(ParseReplyTest, Refusals) {
  struct Case {
    std::string in;
    size_t max;
    std::string err;
  };
  // The over-limit cases carry no body, which shows that the header is enough to refuse them. The
  // twenty nines overflow int64_t. In "$2\r\nabcd" the 4 + 2 + 2 = 8 expected bytes are all
  // present, but "cd" stands where the CRLF belongs.
  const std::vector<Case> cases = {
      {"HTTP/1.1 400 Bad Request\r\n", kDefaultMaxReplyBytes, "redis: invalid reply type \"H\""},
      {"*2\r\n$1\r\na\r\n$1\r\nb\r\n", kDefaultMaxReplyBytes, "redis: array replies are not supported"},
      {"%1\r\n", kDefaultMaxReplyBytes, "redis: invalid reply type \"%\""},
      {"$1073741824\r\n", kDefaultMaxReplyBytes,
       "redis: reply of 1073741824 bytes is over the limit of 67108864 bytes"},
      {"$11\r\n", 10, "redis: reply of 11 bytes is over the limit of 10 bytes"},
      {"$-2\r\n", kDefaultMaxReplyBytes, "redis: invalid bulk length \"-2\""},
      {"$abc\r\n", kDefaultMaxReplyBytes, "redis: invalid bulk length \"abc\""},
      {"$99999999999999999999\r\n", kDefaultMaxReplyBytes, "redis: invalid bulk length \"99999999999999999999\""},
      {":1x\r\n", kDefaultMaxReplyBytes, "redis: invalid integer reply \"1x\""},
      {"+OK\n", kDefaultMaxReplyBytes, "redis: reply line does not end in CRLF"},
      {"$2\r\nabcd", kDefaultMaxReplyBytes, "redis: bulk string does not end in CRLF"},
      {"+" + std::string(kMaxLineBytes + 10, 'a'), kDefaultMaxReplyBytes, "redis: reply line is over 65536 bytes"},
  };
  for (const Case& c : cases) {
    Result<Parsed> p = ParseReply(c.in, c.max);
    ASSERT_FALSE(p.ok()) << Quote(c.in.substr(0, 40));
    EXPECT_EQ(p.error().Message(), c.err);
  }
}

TEST(EncodeTest, Command) {
  std::string_view args[] = {"AUTH", "us er", ""};
  // The empty argument still takes a "$0" header and its own CRLF.
  EXPECT_EQ(EncodeCommand(args), "*3\r\n$4\r\nAUTH\r\n$5\r\nus er\r\n$0\r\n\r\n");
}

// A loopback server whose every connection runs a handler over the
// connection's socket.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(int fd)> handler) : handler_(std::move(handler)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one and getsockname reads it back; tests can
    // then run side by side without agreeing on a port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 16);
    // Listening has begun before the thread starts, so a client can connect as soon as the
    // constructor returns. Handlers run on this single thread, so a second connection waits in the
    // backlog until the first handler returns.
    thread_ = std::thread([this] {
      while (true) {
        int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        ++accepted_;
        handler_(fd);
        ::close(fd);
      }
    });
  }
  // The shutdown wakes the blocked accept with an error, which ends the loop. The join also waits
  // for a running handler, so a client still holding its connection open could stall it.
  ~FakeServer() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    thread_.join();
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_; }

 private:
  std::function<void(int)> handler_;
  int listen_ = -1;
  int port_ = 0;
  // Written by the server thread and read by the test's thread.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Reads one command (enough for these tests: waits for its first bytes).
std::string ReadCommand(int fd) {
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // Empty means that the client closed or the read failed; handlers take it as the signal to
  // return.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void Send(int fd, std::string_view s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

Options OptionsFor(const FakeServer& s) {
  Options o;
  o.addr.endpoint = s.Endpoint();
  o.addr.transport = "tcp";
  o.read_timeout = 300ms;
  o.write_timeout = 300ms;
  o.dial_timeout = 1s;
  return o;
}

const std::string_view kInfo[] = {"info", "all"};

// Each case gets a new server and client, spoils the first answer and then sends the same command
// again on the same client.
TEST(ClientTest, BadServersFailClearlyAndTheNextRequestReconnects) {
  struct Case {
    std::string name;
    std::string answer;  // sent after the command; empty: nothing, then the connection stays open
    bool close_after;
    std::string err;  // contained
  };
  const std::vector<Case> cases = {
      {"garbage", "HTTP/1.1 400 Bad Request\r\n\r\n", false, "redis: invalid reply type \"H\""},
      {"huge bulk", "$1073741824\r\n", false, "redis: reply of 1073741824 bytes is over the limit of 67108864 bytes"},
      {"error reply", "-ERR unknown command 'info'\r\n", false, "ERR unknown command 'info'"},
      {"cut short", "$100\r\nonly part", true, "redis: connection closed by the server"},
      {"silence", "", false, "redis: read timeout"},
  };
  for (const Case& c : cases) {
    std::atomic<int> served{0};
    FakeServer server([&](int fd) {
      while (true) {
        std::string cmd = ReadCommand(fd);
        if (cmd.empty()) return;
        // The first request gets the bad answer, later ones a good one.
        if (served++ == 0) {
          if (!c.answer.empty()) Send(fd, c.answer);
          if (c.close_after) return;
          if (c.answer.empty()) {
            // Holds the connection until the client goes.
            while (!ReadCommand(fd).empty()) {
            }
            return;
          }
        } else {
          // The body "uptime:1\r\nx:2" is 8 + 2 + 3 = 13 bytes.
          Send(fd, "$13\r\nuptime:1\r\nx:2\r\n");
        }
      }
    });
    Client client(OptionsFor(server));
    const auto t0 = std::chrono::steady_clock::now();
    Result<std::string> r = client.Do(Context::Background(), kInfo);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().Message().find(c.err), std::string::npos) << c.name << ": " << r.error().Message();
    // The read time-out is 300 ms, so 5 s leaves slack for a slow machine and still catches a
    // hang.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.name;
    r = client.Do(Context::Background(), kInfo);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, "uptime:1\r\nx:2") << c.name;
    // An error reply keeps the connection; every other failure drops it.
    EXPECT_EQ(server.Accepted(), c.name == "error reply" ? 1 : 2) << c.name;
    // An Error converts to true on failure, so false means that the close succeeded.
    ASSERT_FALSE(client.Close());
  }
}

// The value of a "Name:   N kB" line of /proc/self/status, in kB.
long StatusKb(const char* name) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long v = -1;
  const size_t n = std::strlen(name);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // Checking for the colon right after the name keeps a longer name with the same beginning from
    // matching. atol skips the blanks and stops before "kB"; with no matching line the result
    // stays -1.
    if (std::strncmp(line, name, n) == 0 && line[n] == ':') v = std::atol(line + n + 1);
  }
  std::fclose(f);
  return v;
}

// Bad answers and good ones in turn on one client, N rounds
// (QUARNEL_REDIS_SOAK, 20 by default): every bad one fails with its error,
// every good one after it succeeds on a new connection. Prints the
// resident and anonymous memory before and after.
TEST(ClientTest, SoakOfBadAndGoodAnswers) {
  const char* env = std::getenv("QUARNEL_REDIS_SOAK");
  // Text that is not a number gives 0, and then no round runs.
  const int rounds = env != nullptr ? std::atoi(env) : 20;
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"garbage\r\n", "redis: invalid reply type \"g\""},
      {"$1073741824\r\n", "over the limit"},
      {"$100\r\ncut", "redis: connection closed by the server"},
  };
  std::atomic<int> served{0};
  FakeServer server([&](int fd) {
    while (true) {
      std::string cmd = ReadCommand(fd);
      if (cmd.empty()) return;
      // The count runs across connections: even requests get a bad answer, odd ones a good one. i
      // / 2 is the round, so request 8 belongs to round 4 and gets bad[4 % 3] = bad[1], the entry
      // whose error the client loop expects.
      const int i = served++;
      if (i % 2 == 0) {
        Send(fd, bad[static_cast<size_t>(i / 2) % bad.size()].first);
        return;  // the client drops the connection anyway
      }
      // At 40000 bytes the body exceeds the 16 KiB first read, so the good answer also exercises a
      // reply put together from several reads.
      Send(fd, "$" + std::to_string(40000) + "\r\n" + std::string(40000, 'x') + "\r\n");
    }
  });
  Client client(OptionsFor(server));
  const long rss0 = StatusKb("VmRSS"), anon0 = StatusKb("RssAnon");
  for (int i = 0; i < rounds; ++i) {
    Result<std::string> r = client.Do(Context::Background(), kInfo);
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_NE(r.error().Message().find(bad[static_cast<size_t>(i) % bad.size()].second), std::string::npos)
        << r.error().Message();
    r = client.Do(Context::Background(), kInfo);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().Message();
    EXPECT_EQ(r->size(), 40000u);
  }
  // The memory figures are only printed; no expectation depends on them.
  std::printf("%d rounds: VmRSS %ld -> %ld kB, RssAnon %ld -> %ld kB\n", rounds, rss0, StatusKb("VmRSS"), anon0,
              StatusKb("RssAnon"));
}

TEST(ClientTest, ContextEndsAHangingRequest) {
  FakeServer server([](int fd) {
    while (!ReadCommand(fd).empty()) {
    }
  });
  Options o = OptionsFor(server);
  // Far beyond both contexts below, so the read time-out cannot be what ends the requests.
  o.read_timeout = 60s;
  Client client(o);
  // The deadline.
  auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
  const auto t0 = std::chrono::steady_clock::now();
  Result<std::string> r = client.Do(ctx, kInfo);
  ASSERT_FALSE(r.ok());
  // Is looks for the context's error as the cause, whatever text was put before it.
  EXPECT_TRUE(Is(r.error(), Context::DeadlineExceeded())) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Cancellation from another thread (shutdown).
  auto [ctx2, cancel2] = Context::Background().WithCancel();
  // The request blocks this thread, so the cancel has to come from another; the delay gives the
  // request time to reach its wait.
  std::thread canceller([c = cancel2] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  // The first failure dropped the connection, so this request dials again before it hangs.
  r = client.Do(ctx2, kInfo);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), Context::Canceled())) << r.error().Message();
}

TEST(ClientTest, AuthFormsAndFailures) {
  std::atomic<int> n{0};
  // Filled by the handler in order of arrival, before each answer goes out.
  std::vector<std::string> seen(8);
  FakeServer server([&](int fd) {
    while (true) {
      std::string cmd = ReadCommand(fd);
      if (cmd.empty()) return;
      const int i = n++;
      if (i < 8) seen[i] = cmd;
      // The word "wrong" in the password selects the refusal, so one handler serves both outcomes.
      if (cmd.find("AUTH") != std::string::npos) {
        Send(fd, cmd.find("wrong") != std::string::npos
                     ? "-WRONGPASS invalid username-password pair or user is disabled.\r\n"
                     : "+OK\r\n");
      } else {
        Send(fd, "$1\r\nx\r\n");
      }
    }
  });
  Options o = OptionsFor(server);
  o.password = "pw";
  {
    Client c(o);
    ASSERT_TRUE(c.Do(Context::Background(), kInfo).ok());
  }
  o.username = "agent";
  {
    Client c(o);
    ASSERT_TRUE(c.Do(Context::Background(), kInfo).ok());
  }
  // Each client sends AUTH and then its info command, so requests 0 and 2 are the two AUTH forms,
  // and 1 and 3 the info commands.
  EXPECT_EQ(seen[0], "*2\r\n$4\r\nAUTH\r\n$2\r\npw\r\n");
  EXPECT_EQ(seen[2], "*3\r\n$4\r\nAUTH\r\n$5\r\nagent\r\n$2\r\npw\r\n");
  o.password = "wrong-secret";
  Client c(o);
  Result<std::string> r = c.Do(Context::Background(), kInfo);
  ASSERT_FALSE(r.ok());
  // The full text is compared, which also proves that the password is not in it.
  EXPECT_EQ(r.error().Message(),
            "redis: authentication failed: WRONGPASS invalid username-password pair or user is disabled.");
  // A refused AUTH closes the connection, although an error reply to an ordinary command keeps it.
  EXPECT_FALSE(c.Connected());
}

TEST(ClientTest, UnreachableServer) {
  Options o;
  o.addr.transport = "tcp";
  {
    // A port nothing listens on: take one and close it.
    FakeServer s([](int) {});
    o.addr.endpoint = s.Endpoint();
  }
  Client c(o);
  Result<std::string> r = c.Do(Context::Background(), kInfo);
  ASSERT_FALSE(r.ok());
  // The first letter is left out so that the match does not depend on its case.
  EXPECT_NE(r.error().Message().find("onnection refused"), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace quarnel::redisreceiver::resp
