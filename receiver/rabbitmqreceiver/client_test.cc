/*
 * These tests run the RabbitMQ client against in-process HTTP servers and check three things: the
 * decoded answers, the error texts and the records written to a log observer. ConfigFor and Make
 * supply a client with fixed credentials. Each server's handler picks a reply from the request
 * target, and Requests() later tells what reached the server and in what order. The memory test
 * stands apart, since it lowers a process-wide limit and so does its reading in a forked child
 * that reports by exit code.
 */
#include "receiver/rabbitmqreceiver/client.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "config/confighttp/client_test_server.h"
#include "receiver/rabbitmqreceiver/config.h"

namespace quarnel::rabbitmqreceiver {
namespace {

using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;

// The credentials are fixed because PathsCredentialsAndAnswers compares the Authorization header
// with their encoded form; changing either one here breaks that test.
Config ConfigFor(std::string endpoint) {
  Config cfg;
  cfg.client.endpoint = std::move(endpoint);
  cfg.username = "ann";
  cfg.password = configopaque::String("s3cret");
  return cfg;
}

// The logger goes in twice, as NewClient's own argument and inside the telemetry settings, so
// records written through either reach the same observer. The check is an EXPECT because ASSERT
// macros need a function returning void. After a failure the result is null, and a caller that
// dereferences it crashes.
std::unique_ptr<Client> Make(const Config& cfg, const Logger& logger = Logger::Nop()) {
  component::TelemetrySettings set;
  set.logger = logger;
  Result<std::unique_ptr<Client>> c = NewClient(Context::Background(), cfg, nullptr, logger, set);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? std::move(*c) : nullptr;
}

// Runs fn in a child process whose address space may grow by only `room`
// bytes past its size at the start: fn's exit code, or -1 when a signal
// ended the child (std::bad_alloc thrown out of fn ends it so).
int RunWithAddressSpaceRoom(size_t room, const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  // Only the child comes in here, and it leaves through _exit, so it never returns into the test
  // runner or runs the exit handlers and buffered output it inherited from the parent.
  if (pid == 0) {
    std::ifstream in("/proc/self/status");
    long vm_kb = -1;
    for (std::string line; std::getline(in, line);) {
      // The seven characters of the label are cut off; stol then skips the blanks before the
      // number and stops at the unit after it.
      if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stol(line.substr(7));
    }
    // The file counts in units of 1024 bytes and the limit in bytes: a size of 100000 with 48 MiB
    // of room gives 102400000 + 50331648 = 152731648.
    const rlim_t cap = static_cast<rlim_t>(vm_kb) * 1024 + room;
    const rlimit lim{cap, cap};
    // The size is tested first, so a cap computed from the -1 of a missing line is never applied.
    // Exit code 3 is also what the test's own function returns when it gets no client.
    if (vm_kb < 0 || ::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(3);
    ::_exit(fn());
  }
  // A failed fork or wait gives -2, which keeps it apart from a child ended by a signal (-1) and
  // from the child's own exit codes.
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Memory refused while an answer is read fails that read with an error; the
// process goes on. The answer declares 128 MiB (within the body cap) and the
// client may take only 48 MiB more.
TEST(ClientTest, MemoryRefusedFailsTheReadNotTheProcess) {
#if defined(QUARNEL_ADDRESS_SANITIZER)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space for its shadow: no address-space cap fits";
#endif
  TestServer server({.handler = [](const Recorded&) { return Reply{.body = "[", .padding = size_t{128} << 20}; }});
  // The client is made in the child: its transport's threads do not cross a fork.
  const int code = RunWithAddressSpaceRoom(size_t{48} << 20, [&] {
    // The child builds its settings and client itself and reports by return value, because a gtest
    // failure recorded here would stay in the child's memory and the parent would not see it.
    component::TelemetrySettings set;
    Result<std::unique_ptr<Client>> c = NewClient(Context::Background(), ConfigFor(server.URL("")), nullptr,
                                                  Logger::Nop(), set);
    if (!c.ok()) return 3;
    Result<std::vector<models::Queue>> q = (*c)->GetQueues(Context::Background());
    if (q.ok()) return 1;
    return q.error().Message().find("out of memory") != std::string::npos ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: read in full, 2: another error, 3: no client, -1: the process ended";
}

// Every read asks its path after the endpoint as written, with the
// credentials, and decodes its answer.
TEST(ClientTest, PathsCredentialsAndAnswers) {
  // The handler matches the end of the target, so "/api/queues" and "//api/queues" get the same
  // answer. Whatever matches none of the three endings gets the cluster name's object.
  TestServer server({.handler = [](const Recorded& r) {
    if (r.target.ends_with("/api/queues")) return Reply{.body = R"([{"name": "q1", "consumers": 1}])"};
    if (r.target.ends_with("/api/nodes")) return Reply{.body = R"([{"name": "n1", "uptime": 5}])"};
    if (r.target.ends_with("/api/exchanges")) return Reply{.body = R"([{"name": "e1", "type": "topic"}])"};
    return Reply{.body = R"({"name": "c1"})"};
  }});
  const std::string expect_auth = "Basic YW5uOnMzY3JldA==";  // ann:s3cret
  // The second round ends the endpoint with a slash. The client is expected to append its path
  // unchanged, which gives the doubled slash in the targets below.
  for (std::string suffix : {"", "/"}) {
    std::unique_ptr<Client> c = Make(ConfigFor("http://127.0.0.1:" + std::to_string(server.Port()) + suffix));
    Result<std::vector<models::Queue>> q = c->GetQueues(Context::Background());
    ASSERT_TRUE(q.ok()) << q.error().Message();
    // The size is asserted before the first element is read, since indexing an empty vector is
    // undefined.
    ASSERT_EQ(q->size(), 1u);
    EXPECT_EQ((*q)[0].consumers, 1);
    Result<std::vector<models::Node>> n = c->GetNodes(Context::Background());
    ASSERT_TRUE(n.ok());
    EXPECT_EQ((*n)[0].uptime, 5);
    Result<std::vector<models::Exchange>> e = c->GetExchanges(Context::Background());
    ASSERT_TRUE(e.ok());
    EXPECT_EQ((*e)[0].type, "topic");
    Result<std::string> name = c->GetClusterName(Context::Background());
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(*name, "c1");
  }
  std::vector<std::string> targets;
  for (const Recorded& r : server.Requests()) {
    targets.push_back(r.target);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header.Get("Authorization"), expect_auth) << r.target;
  }
  // The reads run one after another, so the order is fixed: four targets for the plain endpoint,
  // then four for the one with the slash. The exact list also shows that no read sent a second
  // request.
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/api/queues", "/api/nodes", "/api/exchanges", "/api/cluster-name",
                                      "//api/queues", "//api/nodes", "//api/exchanges", "//api/cluster-name"}));
}

// The first three cases are refused for their status, 204 included although HTTP counts it as a
// success; the other three are refused by the decoder. Errors are compared by their start, which
// leaves the tail of the parser's wording free.
TEST(ClientTest, RefusedAnswers) {
  // Longer than the cut for logged bodies, so the 500 case shows that only the first part of the
  // body is logged.
  const std::string big(10000, 'x');
  const struct {
    Reply reply;
    std::string err;
  } cases[] = {
      {{.status = 401, .body = "not authorised"}, "non 200 code returned 401"},
      {{.status = 204}, "non 200 code returned 204"},
      {{.status = 500, .body = big}, "non 200 code returned 500"},
      {{.body = R"({"name": "q"})"}, "failed to decode response payload: json: expected an array"},
      {{.body = "<html>"}, "failed to decode response payload: json: "},
      {{.body = R"([{"consumers": 1.5}])"}, "failed to decode response payload: json: field \"consumers\""},
  };
  for (const auto& c : cases) {
    // The handler refers to the case instead of copying it; the server is destroyed at the end of
    // each round, before the loop moves on.
    TestServer server({.handler = [&](const Recorded&) { return c.reply; }});
    auto logs = std::make_shared<ObserverCore>(Level::Debug);
    std::unique_ptr<Client> client = Make(ConfigFor(server.URL("")), Logger::Nop().WithCore(logs));
    Result<std::vector<models::Queue>> q = client->GetQueues(Context::Background());
    ASSERT_FALSE(q.ok()) << c.err;
    EXPECT_TRUE(q.error().Message().starts_with(c.err)) << q.error().Message();
    auto failed = logs->WithMessage("Failed to retrieve queues");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].Find("error")->AsString(), q.error().Message());
    // A refused status leaves two more records, one with the code and one with the body. The 204
    // case expects both as well, its body being empty.
    if (c.reply.status != 200) {
      auto status = logs->WithMessage("rabbitMQ API non-200");
      ASSERT_EQ(status.size(), 1u);
      EXPECT_EQ(status[0].Find("status_code")->AsInt(), c.reply.status);
      auto body = logs->WithMessage("rabbitMQ API Error");
      ASSERT_EQ(body.size(), 1u);
      const Plain::Bytes& b = body[0].Find("api_error")->AsBytes();
      // The body, cut to 4 KiB.
      EXPECT_EQ(std::string(b.begin(), b.end()), c.reply.body.substr(0, kMaxErrorBodyBytes));
    }
  }
}

TEST(ClientTest, TransportFailures) {
  int port = 0;
  { port = TestServer().Port(); }  // nothing listens there any more
  std::unique_ptr<Client> c = Make(ConfigFor("http://127.0.0.1:" + std::to_string(port)));
  Result<std::vector<models::Node>> n = c->GetNodes(Context::Background());
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Message().starts_with("failed to make http request: ")) << n.error().Message();

  // A scheme-less endpoint passes validation, its requests fail.
  c = Make(ConfigFor("localhost:15672"));
  n = c->GetNodes(Context::Background());
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Message().starts_with("failed to make http request: ")) << n.error().Message();

  // An answer after the request's time-out.
  TestServer slow(
      {.handler = [](const Recorded&) { return Reply{.body = "[]", .delay = std::chrono::milliseconds(2000)}; }});
  Config cfg = ConfigFor(slow.URL(""));
  // The limit is 100 ms against a reply held back for 2000 ms, a gap wide enough that a slow
  // machine does not change the outcome.
  cfg.client.timeout = std::chrono::milliseconds(100);
  c = Make(cfg);
  Result<std::vector<models::Queue>> q = c->GetQueues(Context::Background());
  ASSERT_FALSE(q.ok());
  EXPECT_TRUE(q.error().Message().starts_with("failed to make http request: ")) << q.error().Message();
}

// Redirects are followed; the credentials go only where they were given.
TEST(ClientTest, RedirectsKeepCredentialsAtTheirOrigin) {
  TestServer other({.handler = [](const Recorded&) { return Reply{.body = R"([{"name": "elsewhere"}])"}; }});
  // Both servers run on this machine, but the name localhost differs from the numeric host in the
  // client's endpoint, and the port differs too, so this is another origin.
  const std::string other_url = "http://localhost:" + std::to_string(other.Port()) + "/api/queues";
  // The queue read takes two hops: a relative redirect on the same server, then an absolute one to
  // the other. The node path redirects to itself and so never ends.
  TestServer server({.handler = [&](const Recorded& r) {
    if (r.target == "/api/queues") return Reply{.status = 302, .headers = {{"Location", "/moved/queues"}}};
    if (r.target == "/moved/queues") return Reply{.status = 307, .headers = {{"Location", other_url}}};
    if (r.target == "/api/nodes") return Reply{.status = 301, .headers = {{"Location", "/api/nodes"}}};
    return Reply{.status = 404};
  }});
  std::unique_ptr<Client> c = Make(ConfigFor("http://127.0.0.1:" + std::to_string(server.Port())));
  Result<std::vector<models::Queue>> q = c->GetQueues(Context::Background());
  ASSERT_TRUE(q.ok()) << q.error().Message();
  EXPECT_EQ((*q)[0].name, "elsewhere");
  // This list is taken before the looping read below, whose requests would otherwise add to the
  // count of two.
  std::vector<Recorded> here = server.Requests();
  ASSERT_EQ(here.size(), 2u);
  EXPECT_TRUE(here[1].header.Has("Authorization"));  // same origin
  std::vector<Recorded> there = other.Requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(there[0].header.Has("Authorization"));  // another host

  Result<std::vector<models::Node>> loop = c->GetNodes(Context::Background());
  ASSERT_FALSE(loop.ok());
  // The whole text is compared here, as the port is known and the message names the method, the
  // URL asked and the limit of ten.
  EXPECT_EQ(loop.error().Message(), "failed to make http request: Get \"http://127.0.0.1:" +
                                        std::to_string(server.Port()) + "/api/nodes\": stopped after 10 redirects");
}

// A warning is due for plain http to a host other than this machine; loopback hosts and https give
// none. No read is made, so the warning has to come from building the client.
TEST(ClientTest, WarnsOfClearTextCredentialsToAnotherMachine) {
  const struct {
    std::string endpoint;
    bool warned;
  } cases[] = {
      {"http://192.0.2.7:15672", true},  {"http://rabbit.example:15672", true}, {"http://127.0.0.1:15672", false},
      {"http://localhost:15672", false}, {"https://192.0.2.7:15671", false},
  };
  for (const auto& c : cases) {
    auto logs = std::make_shared<ObserverCore>(Level::Debug);
    ASSERT_NE(Make(ConfigFor(c.endpoint), Logger::Nop().WithCore(logs)), nullptr);
    size_t warned = 0;
    // Records are counted by level and not by text, so an unrelated warning during creation would
    // fail the test too.
    for (const auto& l : logs->All()) warned += l.entry.level == Level::Warn ? 1 : 0;
    EXPECT_EQ(warned, c.warned ? 1u : 0u) << c.endpoint;
  }
}

TEST(ClientTest, UnbuildableClientFailsTheStart) {
  Config cfg = ConfigFor("https://127.0.0.1:15671");
  cfg.client.tls.config.ca_file = "/nonexistent/ca.pem";
  component::TelemetrySettings set;
  // NewClient is called directly because Make would record the expected error as a test failure.
  Result<std::unique_ptr<Client>> c = NewClient(Context::Background(), cfg, nullptr, Logger::Nop(), set);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Message().starts_with("failed to create HTTP Client: ")) << c.error().Message();
}

}  // namespace
}  // namespace quarnel::rabbitmqreceiver
