// The unary gRPC client against our own gRPC server on loopback, in plain
// text and over TLS.
#include "config/configgrpc/unary_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "component/telemetry/propagation.h"
#include "config/configgrpc/server.h"
#include "config/configgrpc/testing/loopback_server.h"
#include "internal/base/testing/ports.h"
#include "internal/grpc/status.h"
#include "internal/httpserver/testing/curl_client.h"
#include "tests/telemetrytest/recording.h"

namespace quarnel::configgrpc {
namespace {

using namespace std::chrono_literals;

// What the echo method saw of its last call.
struct Seen {
  // The handler writes these fields while serving a call and the tests read them from their own
  // thread, so both sides hold this lock.
  std::mutex mu;
  std::vector<uint8_t> request;
  grpc::Metadata metadata;
  // Empty when the context of the call carried no span.
  std::optional<telemetry::SpanContext> span;
};

// Our server on 127.0.0.1 with "demo.Echo": Say answers "re:" and the
// request, Fail fails with PermissionDenied, Slow waits for its context.
class Running {
 public:
  explicit Running(bool tls, std::shared_ptr<telemetry::TracerProvider> tp = nullptr)
      : pki_(tls ? std::make_unique<httpserver::testing::TestPKI>() : nullptr),
        server_(Config(pki_.get()), Telemetry(std::move(tp))) {
    // The method is registered before Start, so no call can arrive at a server that does not know
    // demo.Echo yet. The handlers capture a copy of the shared pointer, not this object.
    server_.Register(
        {.service_name = "demo.Echo",
         .methods = {{"Say",
                      [seen = seen](const Context& ctx, std::span<const uint8_t> req) -> Result<std::vector<uint8_t>> {
                        std::lock_guard lock(seen->mu);
                        seen->request.assign(req.begin(), req.end());
                        seen->metadata = *grpc::IncomingMetadata(ctx);
                        // The pointer leads into the context of the call, so the span context is
                        // copied out for the test to read after the call has ended.
                        const telemetry::SpanContext* sc = telemetry::SpanContextFromContext(ctx);
                        seen->span = sc ? std::optional(*sc) : std::nullopt;
                        std::vector<uint8_t> out{'r', 'e', ':'};
                        out.insert(out.end(), req.begin(), req.end());
                        return out;
                      }},
                     {"Fail",
                      [](const Context&, std::span<const uint8_t>) -> Result<std::vector<uint8_t>> {
                        // The percent sign and the newline have to be percent-encoded in the
                        // grpc-message trailer, so the client gets this text back only if both
                        // ends do their part.
                        return grpc::StatusErrorOf(grpc::Code::PermissionDenied, "not you: 100% sure\n");
                      }},
                     {"Slow",
                      [](const Context& ctx, std::span<const uint8_t>) -> Result<std::vector<uint8_t>> {
                        // The 20 s cap ends the handler even if the cancellation never reaches the
                        // server, so a failing test does not hang on it.
                        const auto end = std::chrono::steady_clock::now() + 20s;
                        while (!ctx.Done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
                        return std::vector<uint8_t>{};
                      }}},
         .streams = {}});
    server_.Start();
  }
  int Port() const { return server_.Port(); }
  const httpserver::testing::TestPKI* PKI() const { return pki_.get(); }
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

 private:
  // Without a PKI the tls section keeps its default; with one, the server presents the certificate
  // made for this test.
  static ServerConfig Config(const httpserver::testing::TestPKI* pki) {
    ServerConfig cfg = NewDefaultServerConfig();
    if (pki) {
      configtls::ServerConfig t;
      t.config.cert_file = pki->server_cert;
      t.config.key_file = pki->server_key;
      cfg.tls = configoptional::Optional<configtls::ServerConfig>::Some(t);
    }
    return cfg;
  }
  static component::TelemetrySettings Telemetry(std::shared_ptr<telemetry::TracerProvider> tp) {
    component::TelemetrySettings set;
    // A test that passes no provider gets the no-op one, so the server is never handed a null
    // provider.
    set.tracer_provider = tp ? std::move(tp) : telemetry::NoopTracerProvider();
    return set;
  }

  // Must stay declared before server_: members are initialised in this order, and Config reads the
  // certificate paths out of pki_ while server_ is being built.
  std::unique_ptr<httpserver::testing::TestPKI> pki_;
  testing::LoopbackServer server_;
};

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Sends the same message twice through each kind of endpoint and checks the echo, then what the
// server recorded of the last call.
TEST(UnaryClientTest, CallsCarryTheMessageMetadataAndCompression) {
  struct Case {
    const char* name;
    bool tls;
    std::string endpoint;  // "{}" for the port
    bool insecure;
    std::string compression;
    size_t size;
  };
  // The 1 << 20 case is 1,048,576 bytes, far over HTTP/2's default flow-control window of 65,535,
  // so a message of more than one window is covered too. The path in the gzip case must not end up
  // in the method's path.
  const std::vector<Case> cases = {
      {"http scheme", false, "http://127.0.0.1:{}", false, "", 5},
      {"no scheme, insecure", false, "127.0.0.1:{}", true, "", 5},
      {"gzip", false, "http://127.0.0.1:{}/ignored/path", false, "gzip", 300000},
      {"large, uncompressed", false, "http://127.0.0.1:{}", false, "", 1 << 20},
      {"tls by scheme", true, "https://127.0.0.1:{}", false, "gzip", 1000},
      {"tls without scheme", true, "127.0.0.1:{}", false, "", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, so nothing recorded in an earlier case can satisfy the checks
    // below.
    Running srv(c.tls);
    ASSERT_GT(srv.Port(), 0);
    UnaryClientOptions opts{.endpoint = fmt::format(fmt::runtime(c.endpoint), srv.Port()),
                            .insecure = c.insecure,
                            .metadata = {{"x-tenant", {"t1"}}, {"authorization", {"Bearer s"}}},
                            .compression = c.compression,
                            .timeout = 20s};
    // The test's own CA is not among the system roots, so verification would fail without this.
    if (c.tls) opts.ca_file = srv.PKI()->ca;
    auto client = UnaryClient::New(opts);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    std::string msg(c.size, 'm');
    // Every seventh byte is replaced so that lost or reordered pieces show up: index 0 becomes
    // 'a', 7 becomes 'h', 28 becomes 'c' (28 % 26 = 2). The 5-byte message is "ammmm".
    for (size_t i = 0; i < msg.size(); i += 7) msg[i] = static_cast<char>('a' + i % 26);
    for (int call = 0; call < 2; ++call) {  // the second over the kept connection
      Result<std::vector<uint8_t>> resp = (*client)->Call(Context::Background(), "/demo.Echo/Say", Bytes(msg));
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      EXPECT_EQ(std::string(resp->begin(), resp->end()), "re:" + msg);
    }
    std::lock_guard lock(srv.seen->mu);
    EXPECT_EQ(std::string(srv.seen->request.begin(), srv.seen->request.end()), msg);
    EXPECT_EQ(srv.seen->metadata["x-tenant"], std::vector<std::string>{"t1"});
    EXPECT_EQ(srv.seen->metadata["authorization"], std::vector<std::string>{"Bearer s"});
    EXPECT_EQ(srv.seen->metadata["user-agent"], std::vector<std::string>{"quarnel-agent"});
  }
}

// Covers statuses sent by the server, failures the client must turn into a status itself, and
// options that New refuses.
TEST(UnaryClientTest, FailedCallsAreStatusErrors) {
  Running srv(false);
  const int closed = nettest::FreeLoopbackPort();  // nobody listens on it
  ASSERT_NE(closed, 0);
  struct Case {
    const char* name;
    int port;
    std::string method;
    std::chrono::milliseconds timeout;
    grpc::Code code;
    std::string message;  // empty: not checked
  };
  const std::vector<Case> cases = {
      {"status with a message", srv.Port(), "/demo.Echo/Fail", 20000ms, grpc::Code::PermissionDenied,
       "not you: 100% sure\n"},
      {"unknown method", srv.Port(), "/demo.Echo/Nope", 20000ms, grpc::Code::Unimplemented,
       "unknown method Nope for service demo.Echo"},
      {"nobody listening", closed, "/demo.Echo/Say", 20000ms, grpc::Code::Unavailable, ""},
      {"the client's time-out", srv.Port(), "/demo.Echo/Slow", 300ms, grpc::Code::DeadlineExceeded, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = UnaryClient::New({.endpoint = fmt::format("http://127.0.0.1:{}", c.port), .timeout = c.timeout});
    ASSERT_TRUE(client.ok());
    Result<std::vector<uint8_t>> resp = (*client)->Call(Context::Background(), c.method, Bytes("x"));
    ASSERT_FALSE(resp.ok());
    const grpc::Status st = grpc::StatusFromError(resp.error());
    EXPECT_EQ(st.code, c.code) << resp.error().Message();
    // Only messages the server sends are compared; for the client's own failures the code is
    // enough.
    if (!c.message.empty()) {
      EXPECT_EQ(st.message, c.message);
    }
  }

  // The caller's context bounds the call too.
  auto client = UnaryClient::New({.endpoint = fmt::format("http://127.0.0.1:{}", srv.Port())});
  ASSERT_TRUE(client.ok());
  // This client has no timeout of its own, so the 300 ms of the context are the only bound on the
  // call.
  auto [ctx, cancel] = Context::Background().WithTimeout(300ms);
  Result<std::vector<uint8_t>> late = (*client)->Call(ctx, "/demo.Echo/Slow", Bytes("x"));
  cancel();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(grpc::StatusFromError(late.error()).code, grpc::Code::DeadlineExceeded) << late.error().Message();

  // A cancellation ends a call under way at once, not at the transfer's
  // next progress report (about a second on).
  auto cancellable = Context::Background().WithCancel();
  const Context& stop = cancellable.first;
  auto& stop_now = cancellable.second;
  std::thread canceller([&stop_now] {
    std::this_thread::sleep_for(200ms);
    stop_now();
  });
  const auto began = std::chrono::steady_clock::now();
  Result<std::vector<uint8_t>> cancelled = (*client)->Call(stop, "/demo.Echo/Slow", Bytes("x"));
  // Taken before the join, so that only the call is measured.
  const auto took = std::chrono::steady_clock::now() - began;
  // Joined before the first assertion: a failed ASSERT returns from the test, and destroying a
  // joinable std::thread ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(grpc::StatusFromError(cancelled.error()).code, grpc::Code::Canceled) << cancelled.error().Message();
  // The cancellation comes after about 200 ms, which leaves some 500 ms of slack while staying
  // below the one-second progress report.
  EXPECT_LT(took, 700ms);

  // In turn: nothing at all, no port, an empty port, an empty host, and a port that is not a
  // number.
  for (const char* bad : {"", "localhost", "http://localhost:", "http://:4317", "host:port"}) {
    auto c = UnaryClient::New({.endpoint = bad});
    ASSERT_FALSE(c.ok()) << bad;
    EXPECT_EQ(c.error().Message(), fmt::format("invalid gRPC endpoint \"{}\"", bad));
  }
  // The endpoint is valid here, so the compression is the only thing New can refuse.
  auto zstd = UnaryClient::New({.endpoint = "localhost:4317", .compression = "zstd"});
  ASSERT_FALSE(zstd.ok());
  EXPECT_EQ(zstd.error().Message(), "unsupported compression \"zstd\"");
}

// A client that sends trace context as metadata: the server's call span is
// its child, and the handler runs under that span.
TEST(UnaryClientTest, TraceContextInTheMetadataParentsTheServerSpan) {
  // Set before the server is built and cleared right after: the server must go on using the
  // propagator it found then, and the global one does not leak into other tests.
  telemetry::SetTextMapPropagator(
      telemetry::CompositePropagator({telemetry::TraceContextPropagator(), telemetry::B3Propagator()}));
  auto tp = std::make_shared<telemetry::RecordingTracerProvider>();
  Running srv(false, tp);
  telemetry::SetTextMapPropagator(nullptr);
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736", span = "00f067aa0ba902b7";
  auto client = UnaryClient::New(
      {.endpoint = fmt::format("http://127.0.0.1:{}", srv.Port()),
       .metadata = {{"traceparent", {"00-" + trace + "-" + span + "-01"}}, {"tracestate", {"a=1", "b=2"}}},
       .timeout = 20s});
  ASSERT_TRUE(client.ok());
  Result<std::vector<uint8_t>> resp = (*client)->Call(Context::Background(), "/demo.Echo/Say", Bytes("x"));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();

  // The two tracestate values sent as separate metadata entries are expected to arrive joined by a
  // comma, as one list.
  const telemetry::MapCarrier want_carrier{{"traceparent", "00-" + trace + "-" + span + "-01"},
                                           {"tracestate", "a=1,b=2"}};
  const Context want_ctx = telemetry::TraceContextPropagator()->Extract(Context::Background(), want_carrier);
  const auto spans = tp->Spans();
  // The client records no span of its own here, so the single one is the server's.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "demo.Echo/Say");
  ASSERT_TRUE(spans[0].parent);
  EXPECT_EQ(*spans[0].parent, *telemetry::SpanContextFromContext(want_ctx));
  std::lock_guard lock(srv.seen->mu);
  // The handler must see the server's new span, not the remote parent that came in the metadata.
  EXPECT_EQ(srv.seen->span, spans[0].identity);
}

}  // namespace
}  // namespace quarnel::configgrpc
