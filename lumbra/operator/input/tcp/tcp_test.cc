/*
 * Runs the TCP input end to end over loopback sockets: each test builds a Config into an operator,
 * starts it, plays the client and compares the bodies that reach a sink. The input works on its
 * own thread, so results are polled with Eventually, while PeerClosed waits for the server's side
 * of a connection to go. Most tests use Rig, which starts the operator and stops it on
 * destruction; those that capture logs or call Stop themselves wire up the operator and sink by
 * hand. The programs socat and openssl must be installed for the tests that run them.
 */
#include "lumbra/operator/input/tcp/tcp.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>

#include "lumbra/operator/input/testutil/net_test.h"

namespace quarnel::input::tcp {
namespace {

using helper::testing::Sink;
using namespace testutil;

// OnLoopback fills in an empty listen address with a free loopback port, so a test can pass a bare
// Config. The operator is built with default telemetry settings, which leaves a test no way to
// look at its logs.
struct Rig : StartedInput<Input> {
  explicit Rig(Config cfg) : StartedInput(OnLoopback(std::move(cfg)), [](Input& i) { return i.BoundAddress(); }) {}
};

// Calls Build directly instead of going through Rig, because Rig would fill in the empty address
// that one case needs. The size cases sit on both sides of the minimum: 65536 builds and 65535
// does not, while 0 is accepted because it selects the default.
TEST(TCPInputTest, BuildChecks) {
  struct Case {
    std::string name;
    int64_t max_log_size;
    std::string address;
    int64_t max_connections;
    std::string want;  // empty: builds
  };
  const Case cases[] = {
      {"defaults", 0, "127.0.0.1:0", 0, ""},
      {"smallest size", 65536, "127.0.0.1:0", 0, ""},
      {"size too small", 65535, "127.0.0.1:0", 0,
       "invalid value for parameter 'max_log_size', must be equal to or greater than 65536 bytes"},
      {"no address", 0, "", 0, "missing required parameter 'listen_address'"},
      {"no port", 0, "127.0.0.1", 0, "failed to resolve listen_address: address 127.0.0.1: missing port in address"},
      {"negative connections", 0, "127.0.0.1:0", -1,
       "invalid value for parameter 'max_connections', must be greater than or equal to 0"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.base.max_log_size.bytes = c.max_log_size;
    cfg.base.listen_address = c.address;
    cfg.base.max_connections = c.max_connections;
    auto built = cfg.Build({});
    if (c.want.empty()) {
      EXPECT_TRUE(built.ok()) << c.name << ": " << built.error().Message();
    } else {
      ASSERT_FALSE(built.ok()) << c.name;
      EXPECT_EQ(built.error().Message(), c.want) << c.name;
    }
  }
  // Checked apart from the table because only the failure matters here, not the wording of its
  // message.
  Config bad_enc;
  bad_enc.base.listen_address = "127.0.0.1:0";
  bad_enc.base.encoding = "no-such-charset";
  EXPECT_FALSE(bad_enc.Build({}).ok());
}

TEST(TCPInputTest, LinesFromSocatIncludingTheUnterminatedTail) {
  Rig r(Config{});
  ASSERT_NE(r.port, 0);
  // One connection carries three records, so their order is fixed. The spaces and the carriage
  // return around "a" are trimmed, and "b", which has no newline, is emitted when socat closes the
  // connection.
  ASSERT_EQ(Shell("printf '  a  \\r\\nsecond line\\nb' | socat -u - TCP:127.0.0.1:" + std::to_string(r.port)), 0);
  ASSERT_TRUE(Eventually([&] { return Count(*r.sink) >= 3; }));
  EXPECT_EQ(Bodies(*r.sink), (std::vector<std::string>{"a", "second line", "b"}));
  EXPECT_TRUE(Eventually([&] { return r.op->ActiveConnections() == 0; }));
}

TEST(TCPInputTest, OneLogPerConnection) {
  Config cfg;
  cfg.base.one_log_per_packet = true;
  Rig r(cfg);
  int fd = Connect(r.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, " x\ny\n"));
  ::close(fd);
  // A connection that sends nothing still counts as one record, with an empty body.
  int empty = Connect(r.port);
  ASSERT_GE(empty, 0);
  ::close(empty);
  ASSERT_TRUE(Eventually([&] { return Count(*r.sink) >= 2; }));
  auto bodies = Bodies(*r.sink);
  // The two connections may end in either order, so the bodies are sorted before comparing; the
  // empty one comes first. The other keeps its leading space and final newline, which shows that
  // this mode does not trim.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"", " x\ny\n"}));
}

// A client that never ends its line cannot make the input hold more than
// max_log_size bytes: the connection is cut and nothing is emitted.
TEST(TCPInputTest, EndlessLineIsCutAtMaxLogSize) {
  Config cfg;
  cfg.base.max_log_size.bytes = 65536;
  Rig r(cfg);
  int fd = Connect(r.port);
  ASSERT_GE(fd, 0);
  // Eight chunks of 16 KiB make 131072 bytes, twice the limit of 65536, so the cut must come
  // before the client has been read to its end.
  std::string chunk(16 * 1024, 'x');
  for (int i = 0; i < 8; ++i) {
    if (!SendAll(fd, chunk)) break;  // the server may already have cut us off
  }
  EXPECT_TRUE(PeerClosed(fd));
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return r.op->ActiveConnections() == 0; }));
  EXPECT_EQ(Count(*r.sink), 0u);

  // A line of max_log_size - 1 bytes and its newline still fits.
  int ok = Connect(r.port);
  // 65535 bytes and the newline make exactly 65536, the largest record allowed. The body comes out
  // one byte shorter because the newline is not part of it. Its arrival also shows that cutting
  // the earlier client left the listener working.
  ASSERT_TRUE(SendAll(ok, std::string(65535, 'y') + "\n"));
  ::close(ok);
  ASSERT_TRUE(Eventually([&] { return Count(*r.sink) == 1; }));
  EXPECT_EQ(Bodies(*r.sink)[0].size(), 65535u);
}

// Threads of this process.
int ThreadCount() {
  // Linux lists one directory per thread under /proc/self/task; names that start with a dot are
  // the directory's own entries and are not counted.
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// True when the peer has closed the socket (a read would give 0 or fail);
// false while it is open with nothing to read.
bool ClosedNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  // With a timeout of 0, poll returns at once, and a result of 0 means that neither data nor an
  // end of stream is pending, so the socket is still open.
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// Many clients each holding an unfinished line: all of them together never
// hold more than the budget, no thread is started per connection, the ones
// past the budget are cut with a warning, and the ones kept still finish
// their lines.
TEST(TCPInputTest, UnfinishedLinesShareOneBufferBudget) {
  helper::testing::Observed logs;
  Config cfg;
  cfg.input.output = {"out"};
  cfg.base.listen_address = "127.0.0.1:0";
  cfg.base.max_log_size.bytes = 65536;  // budget: 64 lines of 64 KiB
  auto built = cfg.Build(logs.Settings());
  ASSERT_TRUE(built.ok()) << built.error().Message();
  auto op = std::static_pointer_cast<Input>(built.value());
  EXPECT_EQ(op->BufferBudget(), 64 * 65536);
  auto sink = Sink::Make("out");
  ASSERT_TRUE(op->SetOutputs({sink}).ok());
  ASSERT_TRUE(op->Start(nullptr).ok());
  const int port = PortOf(op->BoundAddress());
  // Taken after Start, so the loop's own thread is already in the count and only threads added by
  // the clients would raise it.
  const int threads_before = ThreadCount();

  // 120 clients of 60000 bytes offer 7200000 bytes against a budget of 4194304, so some must be
  // cut whatever the order in which they are read.
  constexpr int kClients = 120;
  const std::string unfinished(60000, 'u');
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, unfinished));
    fds.push_back(fd);
  }
  // Every client was read: each is either holding its line or was cut.
  auto all_read = [&] {
    // The counters are read one after another and may disagree for a moment; Eventually simply
    // tries again. Holding at least 60000 bytes per active connection shows that the kept lines
    // have arrived in full, and active plus cut reaching 120 shows that no client is still waiting
    // to be handled.
    int64_t held = op->BufferedBytes();
    int64_t active = op->ActiveConnections();
    auto cut = static_cast<int64_t>(logs.core->WithMessage("Buffer budget spent, closing connection").size());
    return held <= op->BufferBudget() && held >= active * static_cast<int64_t>(unfinished.size()) &&
           active + cut == kClients;
  };
  ASSERT_TRUE(Eventually(all_read)) << "active " << op->ActiveConnections() << ", buffered " << op->BufferedBytes();
  EXPECT_LE(ThreadCount(), threads_before + 2);
  const int64_t kept = op->ActiveConnections();
  // The bounds come from how much buffer a kept line may take: at 131072 bytes each, 4194304 /
  // 131072 = 32 clients fit, and at the bare 60000 bytes no more than 69 do.
  EXPECT_GE(kept, 32);  // at most 128 KiB each
  EXPECT_LE(kept, 64 * 65536 / 60000);
  auto cut = logs.core->WithMessage("Buffer budget spent, closing connection");
  EXPECT_EQ(static_cast<int64_t>(cut.size()), kClients - kept);
  ASSERT_FALSE(cut.empty());
  EXPECT_EQ(*cut[0].Find("buffer_budget"), Plain(int64_t{64 * 65536}));

  int open = 0;
  for (int fd : fds) {
    // The outcome for each client is settled once all_read has held, so a socket that is still
    // open belongs to a kept connection.
    if (ClosedNow(fd)) {
      ::close(fd);
      continue;
    }
    ++open;
    // The newline completes the held line, which must come out whole: being near the budget may
    // cost a connection, but never part of a record.
    EXPECT_TRUE(SendAll(fd, "\n"));
    ::close(fd);
  }
  EXPECT_EQ(open, kept);
  ASSERT_TRUE(Eventually([&] { return Count(*sink) == static_cast<size_t>(kept); })) << Count(*sink);
  for (const std::string& b : Bodies(*sink)) EXPECT_EQ(b, unfinished);
  // Both counters must return to 0, or closed connections would go on using up the budget for
  // later ones.
  EXPECT_TRUE(Eventually([&] { return op->ActiveConnections() == 0 && op->BufferedBytes() == 0; }));
  EXPECT_TRUE(op->Stop().ok());
}

TEST(TCPInputTest, MaxConnections) {
  Config cfg;
  cfg.base.max_connections = 1;
  Rig r(cfg);
  int first = Connect(r.port);
  ASSERT_GE(first, 0);
  // The kernel can complete connect() before the input accepts the socket, so the test waits until
  // the first connection is counted before it tries a second.
  ASSERT_TRUE(Eventually([&] { return r.op->ActiveConnections() == 1; }));
  int second = Connect(r.port);
  ASSERT_GE(second, 0);
  EXPECT_TRUE(PeerClosed(second));  // refused at once
  ::close(second);
  ASSERT_TRUE(SendAll(first, "kept\n"));
  ::close(first);
  // The third client may connect only after the slot is free again; any earlier and it could be
  // refused like the second.
  ASSERT_TRUE(Eventually([&] { return r.op->ActiveConnections() == 0; }));
  int third = Connect(r.port);
  ASSERT_TRUE(SendAll(third, "admitted\n"));
  ::close(third);
  ASSERT_TRUE(Eventually([&] { return Count(*r.sink) == 2; }));
  EXPECT_EQ(Bodies(*r.sink), (std::vector<std::string>{"kept", "admitted"}));
}

TEST(TCPInputTest, IdleConnectionIsClosedAfterItsTail) {
  Config cfg;
  cfg.base.connection_idle_timeout = std::chrono::milliseconds(300);
  Rig r(cfg);
  int fd = Connect(r.port);
  // The client stays open after sending, so only the 300 ms idle timeout can end the connection.
  // The unfinished "tail" is still emitted then, unlike on Stop, which drops it.
  ASSERT_TRUE(SendAll(fd, "line\ntail"));
  EXPECT_TRUE(PeerClosed(fd));
  ::close(fd);
  ASSERT_TRUE(Eventually([&] { return Count(*r.sink) == 2; }));
  EXPECT_EQ(Bodies(*r.sink), (std::vector<std::string>{"line", "tail"}));
}

// With one_log_per_packet the idle deadline is never renewed: a connection
// still open when it passes ends with a read error and emits nothing, while
// the loop goes on serving the others.
TEST(TCPInputTest, IdleDeadlineEndsAConnectionInOneLogPerPacketMode) {
  helper::testing::Observed logs;
  Config cfg;
  cfg.input.output = {"out"};
  cfg.base.listen_address = "127.0.0.1:0";
  cfg.base.one_log_per_packet = true;
  cfg.base.connection_idle_timeout = std::chrono::milliseconds(300);
  auto op = std::static_pointer_cast<Input>(cfg.Build(logs.Settings()).value());
  auto sink = Sink::Make("out");
  ASSERT_TRUE(op->SetOutputs({sink}).ok());
  ASSERT_TRUE(op->Start(nullptr).ok());
  const int port = PortOf(op->BoundAddress());
  int held = Connect(port);
  ASSERT_TRUE(SendAll(held, "never\nended"));
  // This client ends well before the 300 ms deadline, so its record is emitted while the held
  // connection is still open.
  int quick = Connect(port);
  ASSERT_TRUE(SendAll(quick, "whole"));
  ::close(quick);
  EXPECT_TRUE(PeerClosed(held));
  ::close(held);
  ASSERT_TRUE(Eventually([&] { return op->ActiveConnections() == 0; }));
  EXPECT_EQ(Bodies(*sink), (std::vector<std::string>{"whole"}));
  auto failed = logs.core->WithMessage("IO copy net connection buffer error");
  // Exactly one error is expected, from the held connection; the quick one ended normally and must
  // not log any.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].Find("error")->AsString().find("i/o timeout"), std::string::npos);
  EXPECT_TRUE(op->Stop().ok());
}

TEST(TCPInputTest, StopDropsTheTailAndClosesConnections) {
  Config cfg;
  cfg.input.output = {"out"};
  cfg.base.listen_address = "127.0.0.1:0";
  auto op = std::static_pointer_cast<Input>(cfg.Build({}).value());
  auto sink = Sink::Make("out");
  ASSERT_TRUE(op->SetOutputs({sink}).ok());
  EXPECT_TRUE(op->Stop().ok());  // never started: returns at once
  ASSERT_TRUE(op->Start(nullptr).ok());
  int fd = Connect(PortOf(op->BoundAddress()));
  ASSERT_TRUE(SendAll(fd, "whole\npartial"));
  // Waiting for "whole" proves that the connection was accepted and read before Stop, so the
  // missing "partial" is the result of stopping and not of data that never arrived.
  ASSERT_TRUE(Eventually([&] { return Count(*sink) == 1; }));
  EXPECT_TRUE(op->Stop().ok());
  EXPECT_TRUE(PeerClosed(fd));
  ::close(fd);
  EXPECT_EQ(Bodies(*sink), (std::vector<std::string>{"whole"}));
}

TEST(TCPInputTest, NetworkAttributes) {
  Config cfg;
  cfg.base.add_attributes = true;
  Rig r(cfg);
  int fd = Connect(r.port);
  // The client's own local address is what the server sees as its peer, so getsockname gives the
  // port expected in net.peer.port.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  ASSERT_TRUE(SendAll(fd, "x\n"));
  ::close(fd);
  ASSERT_TRUE(Eventually([&] { return Count(*r.sink) == 1; }));
  // The lock is held while the attributes are read through a pointer into the sink's entry. Being
  // declared after r, it is released before r's destructor stops the operator.
  std::lock_guard lock(r.sink->mu);
  const entry::Map* a = r.sink->received[0]->Attributes();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a->Find("net.transport"), entry::Value("IP.TCP"));
  EXPECT_EQ(*a->Find("net.peer.ip"), entry::Value("127.0.0.1"));
  EXPECT_EQ(*a->Find("net.peer.port"), entry::Value(std::to_string(ntohs(local.sin_port))));
  EXPECT_EQ(*a->Find("net.host.ip"), entry::Value("127.0.0.1"));
  EXPECT_EQ(*a->Find("net.host.port"), entry::Value(std::to_string(r.port)));
  EXPECT_NE(a->Find("net.peer.name"), nullptr);
  EXPECT_NE(a->Find("net.host.name"), nullptr);
}

TEST(TCPInputTest, TLSWithACertificateMadeHere) {
  // Declared before the Rig, so the key and certificate files outlive the operator that uses them.
  const fstest::TempDir tmp("tcp-tls");
  const std::filesystem::path dir = tmp.Path();
  std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                  " -days 1 -subj /CN=localhost 2>/dev/null"),
            0);
  Config cfg;
  cfg.base.tls = configtls::ServerConfig{};
  cfg.base.tls->config.cert_file = cert;
  cfg.base.tls->config.key_file = key;
  Rig r(cfg);
  ASSERT_EQ(Shell("printf 'over tls\\nsecond\\n' | socat -u - OPENSSL:127.0.0.1:" + std::to_string(r.port) +
                  ",cafile=" + cert + ",commonname=localhost"),
            0);
  ASSERT_TRUE(Eventually([&] { return Count(*r.sink) == 2; }));
  EXPECT_EQ(Bodies(*r.sink), (std::vector<std::string>{"over tls", "second"}));

  // Plain text on the TLS port is a failed handshake: no entry.
  int fd = Connect(r.port);
  ASSERT_TRUE(SendAll(fd, "plain\n"));
  EXPECT_TRUE(PeerClosed(fd));
  ::close(fd);
  EXPECT_EQ(Count(*r.sink), 2u);
}

}  // namespace
}  // namespace quarnel::input::tcp
