/*
 * Runs the HTTP discoverer over a loopback socket and the client transport, so headers, limits and
 * refused connections are exercised end to end. CannedServer accepts on its own thread, while the
 * test thread swaps answers and reads requests under a mutex. Each test runs the discoverer on
 * another thread, polls until an effect shows, changes the server, and cancels and joins before it
 * checks the final state.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "config/confighttp/client_transport.h"
#include "internal/promengine/discovery/discovery.h"
#include "internal/promengine/discovery/testing/metrics.h"

namespace quarnel::promengine::discovery {
namespace {

using namespace std::chrono_literals;
using sdtest::Addresses;

// Answers every request on loopback with the answer set last, and keeps
// the requests it got. Stop() closes the listener: connections are refused.
class CannedServer {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reports. A test passes a fixed
  // port to bring a server back where the old one was.
  explicit CannedServer(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // This side closes each connection first, which can leave the port in TIME_WAIT. Without
    // SO_REUSEADDR a second server on the same port could fail to bind.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(a.sin_port);
    // Started last, once the socket listens and port_ is known.
    thread_ = std::thread([this] { Serve(); });
  }
  ~CannedServer() { Stop(); }

  void Answer(int status, std::string_view type, std::string_view body) {
    std::lock_guard lock(mu_);
    // Content-Length is taken from the body, so the two agree. "Connection: close" matches Serve,
    // which closes after one answer and would not read a second request.
    answer_ = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(type) +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
              std::string(body);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Port() const { return port_; }
  void Stop() {
    // A second call, such as the destructor's after an explicit Stop, finds -1 and returns instead
    // of joining the thread twice.
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
    thread_.join();
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      // Once the listener is shut down accept fails, which is how the thread ends and Stop can
      // join it.
      if (c < 0) return;
      std::string req;
      char buf[4096];
      ssize_t n;
      // A request may arrive in pieces, so reading goes on to the blank line that ends the
      // headers. A client that hangs up early ends the loop too, and what came so far is kept.
      while (req.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0) {
        req.append(buf, static_cast<size_t>(n));
      }
      std::string answer;
      {
        // The request is recorded and the answer chosen in one locked step. The write happens
        // after the lock is released, so a slow client does not block Answer or Requests.
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        answer = answer_;
      }
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string answer_;
  std::vector<std::string> requests_;
};

TEST(HTTPDiscoveryServerTest, GroupsFromAServerThatGoesDown) {
  auto server = std::make_unique<CannedServer>();
  // Kept because the server is destroyed below and must come back at the URL the discoverer polls.
  const int port = server->Port();
  server->Answer(200, "application/json", R"([{"targets": ["a:1", "a:2"], "labels": {"env": "prod"}}])");
  auto transport = std::make_shared<confighttp::Transport>(confighttp::TransportOptions{});
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/sd";
  auto logs = std::make_shared<ObserverCore>();
  auto d = NewHTTP({.url = url, .refresh_interval = 50ms}, RoundTripperFetcher(transport),
                   {.logger = Logger(logs), .limits = {.max_bytes = 256}});
  std::mutex mu;
  std::vector<Groups> updates;
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread run([&, ctx = ctx] {
    d->Run(ctx, [&](Groups g) {
      std::lock_guard lock(mu);
      updates.push_back(std::move(g));
    });
  });
  // Polls for at most 200 times 20 ms, about four seconds, and then tests once more. The
  // predicates lock mu themselves, so wait must not be called with mu held.
  auto wait = [&](auto pred) {
    for (int i = 0; i < 200 && !pred(); ++i) std::this_thread::sleep_for(20ms);
    return pred();
  };
  ASSERT_TRUE(wait([&] {
    std::lock_guard lock(mu);
    return !updates.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(Addresses(updates[0]), (std::vector<std::string>{"a:1", "a:2"}));
  }
  std::vector<std::string> reqs = server->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs[0].find("GET /sd HTTP/1.1\r\n"), std::string::npos) << reqs[0];
  EXPECT_NE(reqs[0].find("X-Prometheus-Refresh-Interval-Seconds: 0.05\r\n"), std::string::npos) << reqs[0];

  // Down: nothing new is sent, the failures are logged.
  server.reset();
  // Two logged failures show that the loop goes on after the first one.
  ASSERT_TRUE(wait([&] { return logs->WithMessage("Unable to refresh target groups").size() >= 2; }));
  size_t sent;
  {
    std::lock_guard lock(mu);
    sent = updates.size();
  }
  // Back with an answer over the body limit: refused as well.
  server = std::make_unique<CannedServer>(port);
  // The body is 302 bytes against a limit of 256. It is valid JSON for an empty list, so only the
  // limit can refuse it.
  server->Answer(200, "application/json", "[" + std::string(300, ' ') + "]");
  ASSERT_TRUE(wait([&] { return !server->Requests().empty(); }));
  // Looks for this one error among all that are logged: refused connections come before it, and a
  // request served before Answer ran gets an empty reply.
  ASSERT_TRUE(wait([&] {
    for (const auto& l : logs->WithMessage("Unable to refresh target groups")) {
      if (l.Find("error")->AsString() == "reading the answer: read limit exceeded") return true;
    }
    return false;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(updates.size(), sent);
    EXPECT_EQ(Addresses(updates.back()), (std::vector<std::string>{"a:1", "a:2"}));
  }
  // And with fewer groups: the old source is sent empty.
  server->Answer(200, "application/json", "[]");
  ASSERT_TRUE(wait([&] {
    std::lock_guard lock(mu);
    return updates.size() > sent;
  }));
  cancel();
  // After the join no other thread touches updates, so the checks below read it without mu.
  run.join();
  ASSERT_EQ(updates.back().size(), 1u);
  EXPECT_TRUE(updates.back()[0].targets.empty());
  EXPECT_EQ(updates.back()[0].source, url + ":0");
}

TEST(HTTPDiscoveryServerTest, ServerErrorsAreCountedAsFailedRefreshes) {
  CannedServer server;
  server.Answer(200, "application/json", R"([{"targets": ["a:1"]}])");
  auto transport = std::make_shared<confighttp::Transport>(confighttp::TransportOptions{});
  auto metrics = std::make_shared<Metrics>();
  auto d = NewHTTP({.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/sd", .refresh_interval = 30ms},
                   RoundTripperFetcher(transport), {.metrics = metrics});
  std::atomic<int> updates = 0;
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread run([&, ctx = ctx] { d->Run(ctx, [&](Groups) { ++updates; }); });
  const MetricLabelPairs http{{"mechanism", "http"}};
  // Dereferences the sample, so it must exist before the first failure. The discoverer's
  // constructor announces the mechanism to the metrics before Run starts.
  auto failures = [&] { return *sdtest::SampleValue(*metrics, "prometheus_sd_refresh_failures_total", http); };
  EXPECT_TRUE(sdtest::EventuallyTrue([&] { return updates > 0; }));
  EXPECT_EQ(failures(), 0);
  server.Answer(500, "text/plain", "internal error");
  EXPECT_TRUE(sdtest::EventuallyTrue([&] { return failures() >= 2; }));
  // Taken while the server still answers 500, so a higher count later can only come from the new
  // good answer.
  const int before = updates;
  server.Answer(200, "application/json", R"([{"targets": ["a:2"]}])");
  EXPECT_TRUE(sdtest::EventuallyTrue([&] { return updates > before; }));
  cancel();
  run.join();
  // Read after the join, when the counters stand still. Run raises both failure counters in the
  // same round, so they must be equal.
  const double failed = failures();
  EXPECT_EQ(sdtest::SampleValue(*metrics, "prometheus_sd_http_failures_total"), failed);
  // Every refresh that ended was timed, the good ones too.
  EXPECT_GE(sdtest::SummaryOf(*metrics, "prometheus_sd_refresh_duration_seconds", http)->count, failed + 2);
}

}  // namespace
}  // namespace quarnel::promengine::discovery
