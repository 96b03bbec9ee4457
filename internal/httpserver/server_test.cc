#include "internal/httpserver/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/allocated_bytes.h"
#include "internal/base/testing/hosts_file.h"

#include "internal/httpserver/exchange.h"
#include "internal/httpserver/testing/curl_client.h"
#include "internal/httpserver/testing/h2_client.h"
#include "internal/httpserver/testing/held_call.h"
#include "internal/httpserver/testing/raw_http1.h"

namespace quarnel::httpserver {
namespace {

using testing::CurlRequest;
using testing::CurlResponse;
using testing::Perform;
using testing::PerformAll;
using testing::Proto;
using testing::RawH2Client;
using testing::RawHTTP1;

// Answers with what it read: status 200, the body echoed, the protocol and
// the body size in headers, and a trailer.
nethttp::HandlerPtr EchoHandler() {
  return nethttp::MakeHandler([](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    std::vector<uint8_t> body;
    if (Error err = ReadAll(*r.body, body)) return nethttp::PlainError(w, err.Message(), 413);
    w.Headers().Set("X-Proto", r.proto);
    w.Headers().Set("X-Method", r.method);
    w.Headers().Set("X-Path", r.path);
    w.Headers().Set("X-Query", r.raw_query);
    w.Headers().Set("X-Body-Size", std::to_string(body.size()));
    w.Trailers().Set("X-Trailer", "done");
    w.WriteHeader(200);
    EXPECT_FALSE(w.Write(body));
  });
}

struct Running {
  std::unique_ptr<Server> server;
  int port = 0;
  std::string Url(std::string_view scheme, std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port, path);
  }
};

Running Start(Options opts, SSL_CTX* tls = nullptr) {
  Running r;
  Result<Listener> l = Listener::Tcp("127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  r.port = l->Port();
  if (tls != nullptr) l->SetTLS(tls, nullptr);
  r.server = Server::New(std::move(opts));
  EXPECT_FALSE(r.server->Serve(std::move(*l)));
  return r;
}

// A server context for the test PKI with ALPN; freed by the caller.
SSL_CTX* ServerContext(const testing::TestPKI& pki, bool require_client_cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx, pki.server_cert.c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, pki.server_key.c_str(), SSL_FILETYPE_PEM), 1);
  if (require_client_cert) {
    EXPECT_EQ(SSL_CTX_load_verify_locations(ctx, pki.ca.c_str(), nullptr), 1);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  SetServerALPN(ctx);
  return ctx;
}

// A host name listens on its first IPv4 address: Debian's hosts file names ::1
// "localhost" before 127.0.0.1, and the clients of "localhost:4318" and of
// "127.0.0.1:4318" must both reach the listener. A name with IPv6 only keeps it.
TEST(Listener, AHostNameListensOnItsFirstIPv4Address) {
  struct Case {
    std::string hosts;
    std::string endpoint;
    std::string want;  // the bound address up to its port
  };
  const Case cases[] = {
      {"::1 localhost\n127.0.0.1 localhost\n", "localhost:0", "127.0.0.1:"},
      {"127.0.0.1 localhost\n::1 localhost\n", "localhost:0", "127.0.0.1:"},
      {"::1 only6\n", "only6:0", "[::1]:"},
  };
  for (const Case& c : cases) {
    std::string got = quarnel::nettest::WithHostsFile(c.hosts, [&] {
      Result<Listener> l = Listener::Tcp(c.endpoint);
      return l.ok() ? l->Addr() : l.error().Message();
    });
    if (got.starts_with("skip: ")) GTEST_SKIP() << got;
    EXPECT_TRUE(got.starts_with(c.want)) << c.hosts << " -> " << got;
  }
}

// What a listener that cannot be made says; a name's lookup ends with the
// context.
TEST(Listener, ErrorsNameTheEndpoint) {
  auto [ended, cancel] = Context::Background().WithCancel();
  cancel();
  struct Case {
    std::string endpoint;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1", "missing port in address 127.0.0.1"},
      {"127.0.0.1:no-such-service", "listen tcp 127.0.0.1:no-such-service: Servname not supported for ai_socktype"},
      {"collector.example.test:4318", "listen tcp collector.example.test:4318: context canceled"},
  };
  for (const Case& c : cases) {
    Result<Listener> l = Listener::Tcp(ended, c.endpoint);
    EXPECT_EQ(l.ok() ? "no error" : l.error().Message(), c.error);
  }
}

TEST(Server, OneListenerServesEveryProtocol) {
  testing::TestPKI pki;
  SSL_CTX* ctx = ServerContext(pki, false);
  Running clear = Start({.handler = EchoHandler()});
  Running tls = Start({.handler = EchoHandler()}, ctx);
  struct Case {
    const char* name;
    Proto proto;
    bool tls;
    long want_version;
    const char* want_proto;
  };
  const Case cases[] = {
      {"http/1.1 clear", Proto::kHTTP1, false, CURL_HTTP_VERSION_1_1, "HTTP/1.1"},
      {"h2 prior knowledge", Proto::kH2C, false, CURL_HTTP_VERSION_2_0, "HTTP/2.0"},
      {"h2 by ALPN", Proto::kH2TLS, true, CURL_HTTP_VERSION_2_0, "HTTP/2.0"},
      {"http/1.1 by ALPN", Proto::kHTTP1TLS, true, CURL_HTTP_VERSION_1_1, "HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlRequest req{.url = c.tls ? tls.Url("https", "/v1/logs?a=1&b=x%20y") : clear.Url("http", "/v1/logs?a=1&b=x%20y"),
                    .proto = c.proto,
                    .body = std::string(200000, 'q'),
                    .ca_file = pki.ca};
    CurlResponse resp = Perform(req);
    ASSERT_EQ(resp.code, CURLE_OK) << resp.error;
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.http_version, c.want_version);
    EXPECT_EQ(resp.Header("X-Proto"), c.want_proto);
    EXPECT_EQ(resp.Header("X-Method"), "POST");
    EXPECT_EQ(resp.Header("X-Path"), "/v1/logs");
    EXPECT_EQ(resp.Header("X-Query"), "a=1&b=x%20y");
    EXPECT_EQ(resp.body, req.body);
    if (c.want_version == CURL_HTTP_VERSION_2_0) {
      EXPECT_EQ(resp.Header("X-Trailer"), "done");
    }
  }
  clear.server->Shutdown();
  tls.server->Shutdown();
  SSL_CTX_free(ctx);
}

TEST(Server, NonBlockingHandlersAnswerEveryRequestShape) {
  // A handler that declares it never blocks may run on the connection's
  // thread; a body beyond one window must still reach it (from a worker),
  // and a response beyond the response window must still go out whole.
  testing::TestPKI pki;
  SSL_CTX* ctx = ServerContext(pki, false);
  auto handler = nethttp::MakeNonBlockingHandler([](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    std::vector<uint8_t> body;
    if (Error err = ReadAll(*r.body, body)) return nethttp::PlainError(w, err.Message(), 413);
    w.Headers().Set("X-Body-Size", std::to_string(body.size()));
    size_t want = std::stoul(std::string(r.header.Get("X-Want")));
    EXPECT_FALSE(w.Write(std::string(want, 'r')));
  });
  const Options opts{
      .handler = handler, .io_threads = 1, .workers = 2, .body_window = 64 << 10, .response_window = 64 << 10};
  Running clear = Start(opts);
  Running tls = Start(opts, ctx);
  struct Case {
    const char* name;
    size_t body;
    size_t response;
  };
  const Case cases[] = {
      {"no body, small answer", 0, 10},
      {"no body, answer beyond the response window", 0, 300 << 10},
      {"body within the window", 1000, 10},
      {"body of exactly one window", 64 << 10, 10},
      {"body beyond the window", 300 << 10, 300 << 10},
  };
  for (Proto proto : {Proto::kHTTP1, Proto::kH2C, Proto::kHTTP1TLS, Proto::kH2TLS}) {
    bool over_tls = proto == Proto::kHTTP1TLS || proto == Proto::kH2TLS;
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} over {}", c.name, static_cast<int>(proto)));
      CurlRequest req{.url = over_tls ? tls.Url("https", "/") : clear.Url("http", "/"),
                      .proto = proto,
                      .body = std::string(c.body, 'q'),
                      .has_body = c.body > 0,
                      .headers = {fmt::format("X-Want: {}", c.response)},
                      .ca_file = pki.ca};
      CurlResponse resp = Perform(req);
      ASSERT_EQ(resp.code, CURLE_OK) << resp.error;
      EXPECT_EQ(resp.status, 200);
      EXPECT_EQ(resp.Header("X-Body-Size"), std::to_string(c.body));
      EXPECT_EQ(resp.body, std::string(c.response, 'r'));
    }
  }
  clear.server->Shutdown();
  tls.server->Shutdown();
  SSL_CTX_free(ctx);
}

TEST(Exchange, TakenDataEndsTheAnswerOnlyWithItsLastByte) {
  // The connection ends a streamed answer when a take reports the end; a
  // handler writing its last bytes and returning between two takes must not
  // make the second one end the answer without them.
  struct NoWake : Waker {
    void Wake(int32_t) override {}
  };
  Exchange ex(1 << 20, std::make_shared<NoWake>(), Context::Background(), {});
  nethttp::ResponseWriter& w = ex;
  w.WriteHeader(200);
  ASSERT_FALSE(w.Write("abcd"));
  uint8_t buf[8];
  bool ended = true;
  EXPECT_EQ(ex.TakeData(buf, sizeof buf, &ended), 4u);
  EXPECT_FALSE(ended);
  EXPECT_EQ(ex.TakeData(buf, sizeof buf, &ended), 0u);
  EXPECT_FALSE(ended) << "nothing queued, but the handler still runs";
  ASSERT_FALSE(w.Write("efg"));
  ex.Finish();
  EXPECT_EQ(ex.TakeData(buf, 2, &ended), 2u);
  EXPECT_FALSE(ended) << "one byte is still queued";
  EXPECT_EQ(ex.TakeData(buf, sizeof buf, &ended), 1u);
  EXPECT_EQ(buf[0], 'g');
  EXPECT_TRUE(ended);
  EXPECT_EQ(ex.TakeData(buf, sizeof buf, &ended), 0u);
  EXPECT_TRUE(ended);
}

TEST(Server, BlockedHandlerDoesNotStallOtherConnections) {
  for (Proto proto : {Proto::kHTTP1, Proto::kH2C}) {
    testing::HeldCall held;
    auto handler = nethttp::MakeHandler([&](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
      if (r.path == "/slow") held.Hold();
      (void)w.Write(r.path);
    });
    // One I/O thread: a handler that blocked it would stall every socket.
    Running s = Start({.handler = handler, .io_threads = 1, .workers = 4});
    std::thread slow([&] {
      CurlResponse r = Perform({.url = s.Url("http", "/slow"), .proto = proto});
      EXPECT_EQ(r.body, "/slow");
    });
    held.WaitHeld();
    CurlResponse fast = Perform({.url = s.Url("http", "/fast"), .proto = proto, .timeout_s = 10});
    EXPECT_EQ(fast.code, CURLE_OK) << fast.error;
    EXPECT_EQ(fast.body, "/fast");
    held.Release();
    slow.join();
    s.server->Shutdown();
  }
}

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) n = std::stoul(line.substr(8));
  }
  return n;
}

TEST(Server, HandlersAtOnceNeverExceedTheWorkersAndIdleServersHoldNone) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, entered = 0;
  bool open = false;
  auto handler = nethttp::MakeHandler([&](nethttp::ResponseWriter& w, nethttp::ServerRequest&) {
    {
      std::unique_lock lock(mu);
      most = std::max(most, ++running);
      ++entered;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      --running;
    }
    (void)w.Write("done");
  });
  size_t before = ThreadsOfThisProcess();
  Running s = Start({.handler = handler, .io_threads = 1, .workers = 3});
  // Handler threads start with the requests that need them.
  EXPECT_LT(ThreadsOfThisProcess() - before, 3u);

  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      CurlResponse r = Perform({.url = s.Url("http", "/"), .proto = i % 2 ? Proto::kH2C : Proto::kHTTP1});
      if (r.code == CURLE_OK && r.body == "done") ++ok;
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered == 3; }));
    open = true;  // the other five only run once a worker is free
    cv.notify_all();
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(entered, 8);
  EXPECT_EQ(most, 3);
  s.server->Shutdown();
}

TEST(Server, LimitsPerRequest) {
  auto handler = nethttp::MakeHandler([](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    std::vector<uint8_t> body;
    Error err = ReadAll(*r.body, body);
    if (err) return nethttp::PlainError(w, err.Message(), 413);
    (void)w.Write(std::to_string(body.size()));
  });
  Running s = Start({.handler = handler, .max_header_bytes = 4096, .max_body_bytes = 100000});
  struct Case {
    const char* name;
    Proto proto;
    size_t body;
    std::string header;
    long want_status;
    std::string want_body;
  };
  const Case cases[] = {
      {"h1 body at the limit", Proto::kHTTP1, 100000, "", 200, "100000"},
      {"h1 body over the limit", Proto::kHTTP1, 100001, "", 413, "request body too large\n"},
      {"h1 large body over the limit", Proto::kHTTP1, 3000000, "", 413, "request body too large\n"},
      {"h2 body at the limit", Proto::kH2C, 100000, "", 200, "100000"},
      {"h2 body over the limit", Proto::kH2C, 100001, "", 413, "request body too large\n"},
      {"h1 headers over the limit", Proto::kHTTP1, 0, "X-Big: " + std::string(5000, 'h'), 431,
       "431 Request Header Fields Too Large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlRequest req{.url = s.Url("http", "/"), .proto = c.proto, .streamed_body_size = c.body};
    if (!c.header.empty()) req.headers.push_back(c.header);
    CurlResponse resp = Perform(req);
    ASSERT_EQ(resp.code, CURLE_OK) << resp.error;
    EXPECT_EQ(resp.status, c.want_status);
    EXPECT_EQ(resp.body, c.want_body);
  }
  // HTTP/2: a header block over the limit resets the stream; the
  // connection and the server stay usable.
  CurlResponse big = Perform(
      {.url = s.Url("http", "/"), .proto = Proto::kH2C, .headers = {"X-Big: " + std::string(5000, 'h')}});
  EXPECT_NE(big.status, 200);
  CurlResponse after = Perform({.url = s.Url("http", "/"), .proto = Proto::kH2C});
  EXPECT_EQ(after.status, 200);
  s.server->Shutdown();
}

// A handler that writes a large response before reading the body. HTTP/2
// carries both directions at once; HTTP/1.1 stops reading the body once the
// response is under way, and the handler's read must then fail rather than
// wait for the connection, which waits for the handler to finish.
TEST(Server, ResponseBeforeBodyNeverDeadlocks) {
  constexpr size_t kResponse = 512 << 10;
  constexpr size_t kBody = 2 << 20;
  std::mutex mu;
  std::vector<std::string> read_results;
  auto handler = nethttp::MakeHandler([&](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    EXPECT_FALSE(w.Write(std::string(kResponse, 'r')));
    std::vector<uint8_t> body;
    Error err = ReadAll(*r.body, body);
    std::lock_guard lock(mu);
    read_results.push_back(err ? err.Message() : std::to_string(body.size()));
  });
  Running s = Start({.handler = handler});
  struct Case {
    const char* name;
    Proto proto;
    std::string want_read;
  };
  const Case cases[] = {
      {"http/1.1", Proto::kHTTP1, std::string(kBodyAfterResponse)},
      {"h2c", Proto::kH2C, std::to_string(kBody)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlResponse resp = Perform(
        {.url = s.Url("http", "/"), .proto = c.proto, .streamed_body_size = kBody, .timeout_s = 120});
    ASSERT_EQ(resp.code, CURLE_OK) << resp.error;
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body.size(), kResponse);
    std::lock_guard lock(mu);
    ASSERT_EQ(read_results.size(), 1u);
    EXPECT_EQ(read_results[0], c.want_read);
    read_results.clear();
  }
  s.server->Shutdown();
}

// Raises the open-file limit to its hard limit; false when that stays below want.
bool RaiseFileLimit(rlim_t want) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur < want && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  }
  return lim.rlim_cur >= want;
}

TEST(Server, ManyLargeBodiesStayUnderMemoryCeiling) {
  // 1,000 connections (half HTTP/1.1, half h2c) each stream a body many
  // body windows long to handlers that read it in 8 KiB pieces, with fewer
  // workers than connections, so most requests wait with their window full.
  // The client runs in a child process: what this process allocates is the
  // server's alone.
  constexpr size_t kConns = 1000;
#if defined(QUARNEL_ADDRESS_SANITIZER)
  constexpr size_t kBody = 512 << 10;  // instrumented code moves bytes slowly
  constexpr long kClientLimit = 900;
#else
  constexpr size_t kBody = 1 << 20;
  constexpr long kClientLimit = 300;
#endif
  const Options opts{.io_threads = 2, .workers = 32, .body_window = 64 << 10, .response_window = 256 << 10};
  // The ceiling, from the limits: every request holds at most one body
  // window ahead of its handler, its connection's read buffer (16 KiB) and
  // at most 16 KiB of connection, parser, stream and exchange state; an
  // HTTP/2 connection also holds the HTTP/2 library's 16 KiB frame buffer.
  // Each running handler holds its 8 KiB read buffer on the stack and at
  // most one response window. No body is ever held whole.
  const size_t kHTTP1Connection = opts.body_window + (16 << 10) + (16 << 10);
  const size_t kHTTP2Connection = kHTTP1Connection + (16 << 10);
  const size_t kCeiling = kConns / 2 * kHTTP1Connection + kConns / 2 * kHTTP2Connection +
                          opts.workers * opts.response_window;
  ASSERT_GT(kConns * kBody, 4 * kCeiling) << "bodies held whole must exceed the ceiling four times over";
  if (!RaiseFileLimit(kConns + 200)) {
    GTEST_SKIP() << "the open-file hard limit is below " << kConns + 200 << " (ulimit -Hn); " << kConns
                 << " connections cannot be opened";
  }

  Result<Listener> l = Listener::Tcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const int port = l->Port();
  pid_t child = fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    // Only system calls and the client from here: the exit status is the verdict.
    close(l->Release());
    std::vector<CurlRequest> reqs;
    for (size_t i = 0; i < kConns; ++i) {
      reqs.push_back({.url = fmt::format("http://127.0.0.1:{}/", port),
                      .proto = i % 2 == 0 ? Proto::kHTTP1 : Proto::kH2C,
                      .streamed_body_size = kBody,
                      .timeout_s = kClientLimit});
    }
    int failed = 0;
    for (const CurlResponse& r : PerformAll(reqs)) {
      if (r.code != CURLE_OK || r.status != 200 || r.body != std::to_string(kBody)) {
        if (failed++ < 5)
          std::fprintf(stderr, "client: curl %d (%s), status %ld, body %s\n", r.code, r.error.c_str(), r.status,
                       r.body.c_str());
      }
    }
    std::_Exit(failed == 0 ? 0 : 1);
  }

  std::atomic<size_t> total{0};
  auto handler = nethttp::MakeHandler([&](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    uint8_t buf[8192];
    size_t n = 0;
    for (;;) {
      Result<size_t> got = r.body->Read(buf);
      if (!got.ok() || *got == 0) break;
      n += *got;
    }
    total += n;
    (void)w.Write(std::to_string(n));
  });
  Options with_handler = opts;
  with_handler.handler = handler;
  const size_t before = memtest::AllocatedBytes();
  std::atomic<size_t> peak{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      size_t now = memtest::AllocatedBytes();
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto server = Server::New(std::move(with_handler));
  ASSERT_FALSE(server->Serve(std::move(*l)));
  int status = 0;
  pid_t waited = -1;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  done = true;
  sampler.join();
  server->Shutdown();
  ASSERT_EQ(waited, child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the client failed (its messages are above)";
  EXPECT_EQ(total.load(), kConns * kBody);
  const size_t grew = peak.load() - before;
  EXPECT_LT(grew, kCeiling) << "the server's heap grew by " << (grew >> 10) << " KiB";
  RecordProperty("heap_growth_kib", static_cast<int>(grew >> 10));
  RecordProperty("ceiling_kib", static_cast<int>(kCeiling >> 10));
}

TEST(Server, ShutdownCancelsRunningHandlers) {
  std::atomic<bool> entered{false};
  std::atomic<bool> saw_cancel{false};
  auto handler = nethttp::MakeHandler([&](nethttp::ResponseWriter&, nethttp::ServerRequest& r) {
    entered = true;
    saw_cancel = !r.ctx.Sleep(std::chrono::seconds(30));
  });
  Running s = Start({.handler = handler});
  std::thread client([&] { (void)Perform({.url = s.Url("http", "/"), .proto = Proto::kH2C, .timeout_s = 30}); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  s.server->Shutdown();
  EXPECT_TRUE(saw_cancel.load());
  client.join();
}

// One HTTP/2 frame as received.
struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kGoAway = 7;

std::string FrameBytes(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  uint32_t len = static_cast<uint32_t>(payload.size());
  out += static_cast<char>(len >> 16);
  out += static_cast<char>(len >> 8);
  out += static_cast<char>(len);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(stream >> shift);
  out += payload;
  return out;
}

// Sends input on a fresh connection, then reads until the server closes it
// (a 30 s receive limit guards the test run only). Returns the frames the
// server sent after the connection preface's bytes, and whether it closed.
struct Exchanged {
  std::vector<Frame> frames;
  bool closed = false;
};

Exchanged TalkRaw(int port, std::string_view input) {
  Exchanged out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{.tv_sec = 30, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    ADD_FAILURE() << "connect: " << std::strerror(errno);
    return out;
  }
  if (!input.empty()) {
    EXPECT_EQ(::send(fd, input.data(), input.size(), MSG_NOSIGNAL), static_cast<ssize_t>(input.size()));
  }
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    out.closed = n == 0 || errno == ECONNRESET;
    break;
  }
  ::close(fd);
  for (size_t pos = 0; pos + 9 <= got.size();) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(got[pos + i]); };
    size_t len = (size_t{byte(0)} << 16) | (size_t{byte(1)} << 8) | byte(2);
    if (pos + 9 + len > got.size()) break;
    Frame f{
        .type = byte(3),
        .flags = byte(4),
        .stream = (uint32_t{byte(5)} << 24 | uint32_t{byte(6)} << 16 | uint32_t{byte(7)} << 8 | byte(8)) & 0x7fffffffu,
        .payload = got.substr(pos + 9, len)};
    out.frames.push_back(std::move(f));
    pos += 9 + len;
  }
  return out;
}

// The index of the first frame of type on stream, or -1.
int FindFrame(const std::vector<Frame>& frames, uint8_t type, uint32_t stream) {
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].type == type && frames[i].stream == stream) return static_cast<int>(i);
  }
  return -1;
}

TEST(Server, HTTP2HeaderReadAndIdleTimeouts) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string settings = FrameBytes(kSettings, 0, 0, "");
  // GET http://a/ and GET http://a/slow, HPACK: indexed :method GET, :scheme
  // http, then :path (indexed "/" or a literal) and a literal :authority.
  const std::string get_root = std::string("\x82\x86\x84\x01\x01") + "a";
  const std::string get_slow = std::string("\x82\x86\x04\x05/slow\x01\x01") + "a";
  constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
  auto handler = nethttp::MakeHandler([](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    // Silent for several idle timeouts while the stream is open.
    if (r.path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    (void)w.Write(r.path);
  });
  Running s = Start({.handler = handler,
                     .read_header_timeout = std::chrono::milliseconds(300),
                     .idle_timeout = std::chrono::milliseconds(400)});
  struct Case {
    const char* name;
    std::string input;
    bool want_goaway;
    int want_reset_stream;     // a RST_STREAM for this stream, 0: none
    int want_response_stream;  // response HEADERS (before any GOAWAY) for this stream, 0: none
  };
  const Case cases[] = {
      {"nothing sent", "", false, 0, 0},
      {"preface without settings", preface, true, 0, 0},
      {"header block never ends", preface + settings + FrameBytes(kHeaders, kEndStream, 1, get_root), true, 1, 0},
      {"idle after a response", preface + settings + FrameBytes(kHeaders, kEndStream | kEndHeaders, 1, get_root), true,
       0, 1},
      {"silent while a stream is open",
       preface + settings + FrameBytes(kHeaders, kEndStream | kEndHeaders, 1, get_slow), true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchanged got = TalkRaw(s.port, c.input);
    EXPECT_TRUE(got.closed);
    int goaway = FindFrame(got.frames, kGoAway, 0);
    EXPECT_EQ(goaway >= 0, c.want_goaway);
    if (goaway >= 0) {
      // The error code: NO_ERROR.
      EXPECT_EQ(got.frames[static_cast<size_t>(goaway)].payload.substr(4), std::string(4, '\0'));
    }
    if (c.want_reset_stream != 0) {
      EXPECT_GE(FindFrame(got.frames, kRstStream, static_cast<uint32_t>(c.want_reset_stream)), 0);
    }
    int response = FindFrame(got.frames, kHeaders, 1);
    if (c.want_response_stream != 0) {
      ASSERT_GE(response, 0);
      EXPECT_LT(response, goaway);
      EXPECT_GE(FindFrame(got.frames, kData, 1), 0);
    } else {
      EXPECT_EQ(response, -1);
    }
  }
  s.server->Shutdown();
}

TEST(Server, MalformedRequestsAreRefused) {
  Options opts{.handler = EchoHandler()};
  struct Case {
    const char* name;
    std::string input;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"bad request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", ""},
      {"plain GET", "GET /x?y=1 HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = ServeBytesHTTP1(c.input, opts);
    EXPECT_EQ(out.substr(0, c.want_prefix.size()), c.want_prefix);
    if (c.want_prefix.empty()) {
      EXPECT_EQ(out.find("200 OK"), std::string::npos) << out;
    }
  }
}

std::string PostText(std::string_view path, std::string_view body) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n{}", path, body.size(), body);
}

// A body that no two windows carry alike, so a byte lost, repeated or
// moved shows in the answer.
std::string Numbered(size_t n) {
  std::string s;
  s.reserve(n + 16);
  for (size_t i = 0; s.size() < n; ++i) s += fmt::format("{},", i);
  s.resize(n);
  return s;
}

void ServeCutBodies(const nethttp::HandlerPtr& handler);

// Bodies of declared length over plain sockets: however the bytes are cut
// into reads and whatever follows them on the connection, the handler gets
// exactly the body, and the next request on the connection starts right
// after it. The window is small so that bodies span many windows and reads.
// Handlers read with buffers below the size that is filled in place, at it,
// and larger than a whole body, so reads through the window and straight
// into the handler's buffer alternate within one body.
TEST(Server, HTTP1BodiesArriveWholeHoweverTheyAreCut) {
  for (size_t read_size : {Exchange::kMinDirectRead - 1, Exchange::kMinDirectRead, size_t{16384}, size_t{400000}}) {
    SCOPED_TRACE(read_size);
    auto handler = nethttp::MakeHandler([read_size](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
      std::vector<uint8_t> body;
      std::vector<uint8_t> buf(read_size);
      for (;;) {
        Result<size_t> n = r.body->Read(buf);
        if (!n.ok()) return nethttp::PlainError(w, n.error().Message(), 400);
        if (*n == 0) break;
        body.insert(body.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      (void)w.Write(fmt::format(
          "{} {} {:x}", r.path, body.size(),
          std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()))));
    });
    ServeCutBodies(handler);
  }
}

void ServeCutBodies(const nethttp::HandlerPtr& handler) {
  auto answer = [](std::string_view path, const std::string& body) {
    return fmt::format("{} {} {:x}", path, body.size(), std::hash<std::string_view>{}(body));
  };
  Running s = Start({.handler = handler, .io_threads = 1, .workers = 2, .body_window = 4096});
  const std::string big = Numbered(300000);
  const std::string small = Numbered(700);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> requests;  // path, body
    size_t piece;                                               // bytes per send; 0: all in one
    std::chrono::milliseconds pause;                            // between pieces
  };
  const Case cases[] = {
      {"small body in the head's packet", {{"/a", small}}, 0, {}},
      {"empty body", {{"/a", ""}}, 0, {}},
      {"large body in one write", {{"/a", big}}, 0, {}},
      {"large body in odd pieces", {{"/a", big}}, 4099, {}},
      {"body cut inside the head and between pauses", {{"/a", small}}, 17, std::chrono::milliseconds(2)},
      {"pipelined: small, large, empty, small", {{"/1", small}, {"/2", big}, {"/3", ""}, {"/4", small}}, 0, {}},
      {"pipelined in pieces that straddle requests", {{"/1", big}, {"/2", small}, {"/3", big}}, 65521, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wire;
    for (const auto& [path, body] : c.requests) wire += PostText(path, body);
    RawHTTP1 conn(s.port);
    std::thread sender([&] {
      std::string_view rest = wire;
      while (!rest.empty()) {
        size_t n = c.piece == 0 ? rest.size() : std::min(c.piece, rest.size());
        if (!conn.Send(rest.substr(0, n))) return;
        rest.remove_prefix(n);
        if (c.pause.count() > 0) std::this_thread::sleep_for(c.pause);
      }
    });
    for (const auto& [path, body] : c.requests) {
      auto [status, text] = conn.Response();
      EXPECT_EQ(status, 200);
      EXPECT_EQ(text, answer(path, body));
    }
    sender.join();
    // Keep-alive: the connection still serves a request after them.
    ASSERT_TRUE(conn.Send(PostText("/after", small)));
    auto [status, text] = conn.Response();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(text, answer("/after", small));
  }
  s.server->Shutdown();
}

// A client that goes away in the middle of a body while the handler waits
// for it with a large buffer: the waiting read fails (it is not left
// waiting, and nothing is written into its buffer after it returned), and
// the server goes on serving.
TEST(Server, HTTP1BodyCutOffFailsTheWaitingRead) {
  std::mutex mu;
  std::vector<std::string> outcomes;
  std::condition_variable cv;
  auto handler = nethttp::MakeHandler([&](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    auto buf = std::make_unique<uint8_t[]>(1 << 20);
    size_t got = 0;
    std::string outcome;
    for (;;) {
      Result<size_t> n = r.body->Read(std::span<uint8_t>(buf.get() + got, (1 << 20) - got));
      if (!n.ok()) {
        outcome = "error after " + std::to_string(got);
        break;
      }
      if (*n == 0) {
        outcome = "end after " + std::to_string(got);
        break;
      }
      got += *n;
    }
    buf.reset();  // ASan: a late write into the buffer would be a use after free
    {
      std::lock_guard lock(mu);
      outcomes.push_back(outcome);
    }
    cv.notify_all();
    (void)w.Write(outcome);
  });
  Running s = Start({.handler = handler, .io_threads = 1, .workers = 2, .body_window = 4096});
  const std::string body = Numbered(200000);
  for (size_t sent : {size_t{0}, size_t{3000}, size_t{150000}}) {
    SCOPED_TRACE(sent);
    {
      RawHTTP1 conn(s.port);
      ASSERT_TRUE(conn.Send(fmt::format("POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n", body.size())));
      ASSERT_TRUE(conn.Send(std::string_view(body).substr(0, sent)));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the handler waits for more
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !outcomes.empty(); }));
    EXPECT_EQ(outcomes.back(), "error after " + std::to_string(sent));
    outcomes.clear();
  }
  RawHTTP1 conn(s.port);
  ASSERT_TRUE(conn.Send(PostText("/after", body)));
  auto [status, text] = conn.Response();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(text, "end after " + std::to_string(body.size()));
  s.server->Shutdown();
}

// A handler that stops reading a sized body while the client is still
// sending it: the answer still reaches the client whole, the connection
// then ends (its rest is not read as a next request), and the server goes
// on serving.
TEST(Server, HTTP1BodyLeftUnreadIsAnsweredAndEndsTheConnection) {
  auto handler = nethttp::MakeHandler([](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    std::string_view read = r.header.Get("X-Read");
    size_t want = read.empty() ? 0 : std::stoul(std::string(read));
    std::vector<uint8_t> part(want);
    size_t got = 0;
    while (got < want) {
      Result<size_t> n = r.body->Read(std::span<uint8_t>(part).subspan(got));
      if (!n.ok() || *n == 0) break;
      got += *n;
    }
    if (r.header.Get("X-Close") == "1") (void)r.body->Close();
    (void)w.Write(fmt::format("read {}", got));
  });
  Running s = Start({.handler = handler, .io_threads = 1, .workers = 2, .body_window = 8192});
  struct Case {
    const char* name;
    size_t read;
    bool close;
  };
  const Case cases[] = {
      {"nothing read", 0, false},
      {"part read, then closed", 20000, true},
      {"part read, then returned", 20000, false},
  };
  const std::string body = Numbered(1 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHTTP1 conn(s.port);
    const std::string head = fmt::format(
        "POST /u HTTP/1.1\r\nHost: a\r\nX-Read: {}\r\nX-Close: {}\r\nContent-Length: {}\r\n\r\n", c.read,
        c.close ? 1 : 0, body.size());
    std::thread sender([&] { (void)(conn.Send(head) && conn.Send(body)); });
    auto [status, text] = conn.Response();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(text, fmt::format("read {}", c.read));
    EXPECT_TRUE(conn.ClosedWithin(std::chrono::seconds(10)));
    sender.join();
  }
  RawHTTP1 next(s.port);
  ASSERT_TRUE(next.Send(PostText("/after", "x")));
  auto [status, text] = next.Response();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(text, "read 0");
  s.server->Shutdown();
}

// read_timeout bounds the whole request body, not each read: a client
// that keeps sending a byte now and then, each well within the time-out,
// is still cut off once the time-out has passed since the body began, and
// the handler's read fails. A body that comes in time is unaffected.
TEST(Server, HTTP1ReadTimeoutBoundsTheWholeBody) {
  std::mutex mu;
  std::vector<std::string> read_results;
  auto handler = nethttp::MakeHandler([&](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    std::vector<uint8_t> body;
    Error err = ReadAll(*r.body, body);
    {
      std::lock_guard lock(mu);
      read_results.push_back(err ? err.Message() : std::to_string(body.size()));
    }
    if (err) return nethttp::PlainError(w, err.Message(), 400);
    (void)w.Write(std::to_string(body.size()));
  });
  constexpr auto kTimeout = std::chrono::milliseconds(400);
  Running s = Start({.handler = handler, .io_threads = 1, .workers = 2, .read_timeout = kTimeout});
  struct Case {
    const char* name;
    size_t body;
    std::chrono::milliseconds pause;  // between bytes after the first half
    bool cut_off;
  };
  const Case cases[] = {
      {"trickled: every byte in time, the body not", 100, std::chrono::milliseconds(40), true},
      {"stalled after half the body", 100, std::chrono::seconds(30), true},
      {"whole body at once", 100, std::chrono::milliseconds(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      read_results.clear();
    }
    RawHTTP1 conn(s.port);
    const std::string body(c.body, 'b');
    const std::string head = fmt::format("POST /t HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n", c.body);
    ASSERT_TRUE(conn.Send(head + body.substr(0, c.body / 2)));
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      for (size_t i = c.body / 2; i < c.body && !stop; ++i) {
        if (c.pause.count() > 0) {
          for (auto until = std::chrono::steady_clock::now() + c.pause;
               !stop && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
        if (stop || !conn.Send(body.substr(i, 1))) return;
      }
    });
    if (c.cut_off) {
      // Sending the rest takes 2 s (trickled) or 30 s (stalled); a server
      // that timed out each read alone would take the trickled body whole
      // and keep the connection.
      EXPECT_TRUE(conn.ClosedWithin(std::chrono::seconds(10)));
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_GE(took, kTimeout - std::chrono::milliseconds(50));
    } else {
      auto [status, text] = conn.Response();
      EXPECT_EQ(status, 200);
      EXPECT_EQ(text, std::to_string(c.body));
    }
    stop = true;
    sender.join();
    // The handler saw the end of the body, or the failed read.
    std::unique_lock lock(mu);
    for (int i = 0; i < 500 && read_results.empty(); ++i) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lock.lock();
    }
    ASSERT_EQ(read_results.size(), 1u);
    EXPECT_EQ(read_results[0], c.cut_off ? "unexpected EOF" : std::to_string(c.body));
  }
  s.server->Shutdown();
}

// Clients that send a request head and part of its body, then nothing:
// however many, on HTTP/1.1 connections or as streams of one HTTP/2
// connection, they hold no worker, and every other client is served at
// once.
TEST(Server, UnfinishedBodiesHoldNoWorker) {
  constexpr int kWorkers = 4;
  Running s = Start({.handler = EchoHandler(), .workers = kWorkers});
  std::vector<std::unique_ptr<RawHTTP1>> h1;
  for (int i = 0; i < 4 * kWorkers; ++i) {
    h1.push_back(std::make_unique<RawHTTP1>(s.port));
    ASSERT_TRUE(h1.back()->Send("POST /stuck HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n0123456789"));
  }
  RawH2Client h2(s.port);
  ASSERT_TRUE(h2.Connected());
  for (int i = 0; i < 4 * kWorkers; ++i) ASSERT_GT(h2.Post(100, false), 0);
  // Sends the heads and bodies; nothing is answered.
  EXPECT_FALSE(h2.Run([&] { return h2.Closed(1); }, std::chrono::milliseconds(300)));
  for (Proto proto : {Proto::kHTTP1, Proto::kH2C}) {
    SCOPED_TRACE(static_cast<int>(proto));
    CurlResponse r = Perform(
        {.url = s.Url("http", "/fine"), .proto = proto, .body = "abc", .has_body = true, .timeout_s = 5});
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "abc");
  }
  // The last handler's worker counts itself idle just after its answer
  // went out: the count reaches 0 a moment after the client has it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (s.server->ActiveRequests() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(s.server->ActiveRequests(), 0u);
  s.server->Shutdown();
}

// A client that stops in the middle of a body longer than a window, whose
// handler already reads it: once the body has gone body_idle_timeout
// without a byte the handler's read fails and its worker is free again
// (HTTP/1.1: the connection ends; HTTP/2: the stream is reset). A body
// whose bytes keep coming is not cut off, however long it takes in all.
TEST(Server, StalledBodiesLetGoOfTheirWorker) {
  std::mutex mu;
  std::vector<std::string> outcomes;
  auto handler = nethttp::MakeHandler([&](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    std::vector<uint8_t> body;
    Error err = ReadAll(*r.body, body);
    {
      std::lock_guard lock(mu);
      outcomes.push_back(err ? "failed" : std::to_string(body.size()));
    }
    (void)w.Write(std::to_string(body.size()));
  });
  constexpr auto kIdle = std::chrono::milliseconds(300);
  Running s = Start({.handler = handler, .workers = 1, .body_window = 4096, .body_idle_timeout = kIdle});
  auto outcome = [&] {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (!outcomes.empty()) return std::exchange(outcomes, {}).front();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::string("none");
  };
  {
    RawHTTP1 conn(s.port);
    ASSERT_TRUE(conn.Send("POST /s HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" + std::string(10000, 'b')));
    EXPECT_TRUE(conn.ClosedWithin(std::chrono::seconds(10)));
    EXPECT_EQ(outcome(), "failed");
  }
  {
    RawH2Client c(s.port);
    ASSERT_TRUE(c.Connected());
    int32_t id = c.Post(10000, false);  // the stream's window takes 4096 of it
    ASSERT_GT(id, 0);
    EXPECT_TRUE(c.Run([&] { return c.Closed(id); }, std::chrono::seconds(10)));
    EXPECT_EQ(outcome(), "failed");
  }
  {
    // 40 pieces, 100 ms apart: 4 s in all, each gap well within the limit.
    RawHTTP1 conn(s.port);
    ASSERT_TRUE(conn.Send("POST /s HTTP/1.1\r\nHost: a\r\nContent-Length: 40000\r\n\r\n"));
    std::thread sender([&] {
      for (int i = 0; i < 40 && conn.Send(std::string(1000, 'b')); ++i) {
        std::this_thread::sleep_for(kIdle / 3);
      }
    });
    auto [status, text] = conn.Response(std::chrono::seconds(20));
    sender.join();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(text, "40000");
    EXPECT_EQ(outcome(), "40000");
  }
  CurlResponse r = Perform({.url = s.Url("http", "/"), .body = "x", .has_body = true, .timeout_s = 5});
  EXPECT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.body, "1");
  s.server->Shutdown();
}

// A Transfer-Encoding whose last coding is not chunked gives the body no
// reliable end: the request is answered 400 and the connection closed, and
// the bytes after its head never run as a request of their own.
TEST(Server, HTTP1TransferEncodingNotEndingInChunkedIsRefused) {
  std::atomic<int> smuggled{0};
  auto handler = nethttp::MakeHandler([&](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    if (r.path == "/smuggled") ++smuggled;
    std::vector<uint8_t> body;
    (void)ReadAll(*r.body, body);
    (void)w.Write(fmt::format("{} {}", r.path, body.size()));
  });
  Running s = Start({.handler = handler});
  struct Case {
    const char* name;
    std::string codings;  // the header lines
    int want_status;
    std::string want_body;
  };
  const Case cases[] = {
      {"identity", "Transfer-Encoding: identity\r\n", 400, "400 Bad Request\n"},
      {"misspelt", "Transfer-Encoding: xchunked\r\n", 400, "400 Bad Request\n"},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n", 400, "400 Bad Request\n"},
      {"gzip", "Transfer-Encoding: gzip\r\n", 400, "400 Bad Request\n"},
      {"chunked then identity on two lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", 400,
       "400 Bad Request\n"},
      {"empty", "Transfer-Encoding: \r\n", 400, "400 Bad Request\n"},
      {"chunked", "Transfer-Encoding: chunked\r\n", 200, "/te 3"},
      {"chunked in capitals, with blanks", "Transfer-Encoding:  CHUNKED \r\n", 200, "/te 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHTTP1 conn(s.port);
    // A chunked body of three bytes, then a request of its own.
    ASSERT_TRUE(conn.Send("POST /te HTTP/1.1\r\nHost: a\r\n" + c.codings + "\r\n3\r\nabc\r\n0\r\n\r\n" +
                          PostText("/smuggled", "x")));
    auto [status, text] = conn.Response();
    EXPECT_EQ(status, c.want_status);
    EXPECT_EQ(text, c.want_body);
    if (c.want_status == 400) {
      EXPECT_TRUE(conn.ClosedWithin(std::chrono::seconds(5)));
    } else {
      auto [next_status, next_text] = conn.Response();
      EXPECT_EQ(next_status, 200);
      EXPECT_EQ(next_text, "/smuggled 1");
      smuggled = 0;
    }
    EXPECT_EQ(smuggled.load(), 0);
  }
  s.server->Shutdown();
}

// Body bytes of a stream the client cancels before its handler read them
// are given back to the connection's flow control: five such streams on
// one connection, then a request whose body needs the whole window still
// gets through (with these settings the cancelled bodies alone would fill
// the connection window if they stayed counted).
TEST(Server, HTTP2CancelledBodiesDoNotUseUpTheConnectionWindow) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  auto handler = nethttp::MakeHandler([&](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    if (r.path == "/ignored" && started.fetch_add(1) < 5) {
      // Holds the first five until their streams are cancelled.
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
      return;
    }
    std::vector<uint8_t> body;
    (void)ReadAll(*r.body, body);
    w.WriteHeader(200);
    EXPECT_FALSE(w.Write(std::to_string(body.size())));
  });
  Running s = Start({.handler = handler, .workers = 8, .max_streams_per_connection = 4, .body_window = 16384});
  RawH2Client c(s.port);
  ASSERT_TRUE(c.Connected());
  for (int i = 0; i < 5; ++i) {
    int32_t id = c.Post(16000, false);
    ASSERT_GT(id, 0);
    // The body is out once the handler holds the request.
    ASSERT_TRUE(c.Run([&] { return started.load() > i; }, std::chrono::seconds(10))) << "stream " << i;
    c.Cancel(id);
    ASSERT_TRUE(c.Run([&] { return c.Closed(id); }, std::chrono::seconds(10))) << "stream " << i;
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  int32_t last = c.Post(60000, true);
  ASSERT_GT(last, 0);
  EXPECT_TRUE(c.Run([&] { return c.Closed(last); }, std::chrono::seconds(10))) << "the last request stalled";
  EXPECT_EQ(c.Status(last), "200");
  s.server->Shutdown();
}

}  // namespace
}  // namespace quarnel::httpserver

namespace quarnel::httpserver {
namespace {

// With max_connections 1 a second connection waits in the listener's queue,
// unanswered, until the first one closes; then it is served, and so is the
// one after it.
TEST(Server, MaxConnectionsHoldsLaterConnectionsUntilOneCloses) {
  Running s = Start({.handler = EchoHandler(), .max_connections = 1});
  ASSERT_NE(s.server, nullptr);
  constexpr std::string_view kGet = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
  auto first = std::make_unique<RawHTTP1>(s.port);
  ASSERT_TRUE(first->Connected());
  ASSERT_TRUE(first->Send(kGet));
  EXPECT_EQ(first->Response().first, 200);
  RawHTTP1 second(s.port);
  ASSERT_TRUE(second.Connected());  // the kernel's queue takes it
  ASSERT_TRUE(second.Send(kGet));
  EXPECT_EQ(second.Response(std::chrono::milliseconds(300)).first, 0);
  EXPECT_EQ(s.server->ActiveConnections(), 1u);
  ASSERT_TRUE(first->Send(kGet));  // the first stays served meanwhile
  EXPECT_EQ(first->Response().first, 200);
  first.reset();
  EXPECT_EQ(second.Response().first, 200);
  RawHTTP1 third(s.port);
  ASSERT_TRUE(third.Send(kGet));
  EXPECT_EQ(third.Response(std::chrono::milliseconds(300)).first, 0);
  ASSERT_TRUE(second.Send("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(second.Response().first, 200);
  EXPECT_EQ(third.Response().first, 200);
  s.server->Shutdown();
}

}  // namespace
}  // namespace quarnel::httpserver
