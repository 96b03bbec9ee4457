// Our gRPC server called by Debian's gRPC C++ library (generic stub, raw
// byte buffers), over h2c and over TLS.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "google/rpc/status.pb.h"
#include "internal/grpc/interop/grpcpp_unary.h"
#include "internal/grpc/interop/probe.h"
#include "internal/httpserver/testing/curl_client.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"

// The gRPC library's DNS resolver (c-ares) keeps a few bytes to the end of
// the process; only that library's allocations are exempt.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(readability-identifier-naming)
  // LeakSanitizer calls this hook by its C name and drops leaks whose allocation stack passes
  // through a module matching the pattern.
  return "leak:libcares.so\n";
}

namespace quarnel::grpc::interop {
namespace {

using Clock = std::chrono::system_clock;

std::string Find(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& md, const std::string& key) {
  auto it = md.find(key);
  return it == md.end() ? "<none>" : std::string(it->second.data(), it->second.size());
}

// Gives each test its own server and a connected client; the parameter chooses TLS (true) or h2c
// (false).
class CppClientTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    configgrpc::ServerConfig cfg = configgrpc::NewDefaultServerConfig();
    cfg.net_addr.endpoint = "127.0.0.1:0";
    // The oversized-message test counts on this limit of exactly 1 MiB.
    cfg.max_recv_msg_size_mib = 1;
    std::shared_ptr<::grpc::ChannelCredentials> creds = ::grpc::InsecureChannelCredentials();
    if (GetParam()) {
      pki_ = std::make_unique<httpserver::testing::TestPKI>();
      configtls::ServerConfig tls;
      tls.config.cert_file = pki_->server_cert;
      tls.config.key_file = pki_->server_key;
      cfg.tls = configoptional::Optional<configtls::ServerConfig>::Some(tls);
      ::grpc::SslCredentialsOptions o;
      // The test's own CA is the client's only root, so the handshake succeeds only with a
      // certificate that it vouches for.
      std::ifstream ca(pki_->ca);
      o.pem_root_certs.assign(std::istreambuf_iterator<char>(ca), {});
      creds = ::grpc::SslCredentials(o);
    }
    Result<std::unique_ptr<RunningProbe>> r = StartProbe(cfg);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    srv_ = std::move(*r);
    std::string port = srv_->addr.substr(srv_->addr.rfind(':') + 1);
    // With TLS the client checks the certificate against the name it dialed, so it dials localhost
    // and not the numeric address.
    channel_ = ::grpc::CreateChannel("localhost:" + port, creds);
    // Connected before the tests' deadlines start counting.
    ASSERT_TRUE(channel_->WaitForConnected(Clock::now() + std::chrono::seconds(20)));
    stub_ = std::make_unique<::grpc::GenericStub>(channel_);
  }

  // One unary call; the response's bytes into *resp.
  ::grpc::Status Unary(::grpc::ClientContext& ctx, const std::string& method, const std::string& req,
                       std::string* resp = nullptr) {
    return UnaryCall(*stub_, ctx, method, req, resp);
  }

  // Members are destroyed in reverse order: the stub and the channel go before the server, and the
  // server before the key files it was configured with.
  std::unique_ptr<httpserver::testing::TestPKI> pki_;
  std::unique_ptr<RunningProbe> srv_;
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<::grpc::GenericStub> stub_;
};

// A server-streaming call read message by message on a completion queue.
class StreamingCall {
 public:
  // Starts the call and sends its single request. Each operation is waited for before the next one
  // is started, so the event taken from the queue always belongs to the latest operation.
  StreamingCall(::grpc::GenericStub& stub, ::grpc::ClientContext& ctx, const std::string& method,
                const std::string& req) {
    call_ = stub.PrepareCall(&ctx, method, &cq_);
    call_->StartCall(Tag());
    EXPECT_TRUE(Wait());
    ::grpc::ByteBuffer in = ToBuffer(req);
    // Sends the message and closes the client's side in one step, so the server sees the end of
    // the requests.
    call_->WriteLast(in, ::grpc::WriteOptions(), Tag());
    EXPECT_TRUE(Wait());
  }
  ~StreamingCall() {
    // A completion queue has to be shut down and then drained until Next returns false before it
    // may be destroyed; the events drained here are dropped.
    cq_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
    }
  }
  // The next message, or nullopt at the end.
  std::optional<std::string> Read() {
    ::grpc::ByteBuffer out;
    call_->Read(&out, Tag());
    // A failed read only says that no more messages come. Whether the call succeeded is known from
    // Finish alone.
    if (!Wait()) return std::nullopt;
    return FromBuffer(out);
  }
  ::grpc::Status Finish() {
    ::grpc::Status st;
    // The library writes the status through this pointer later, so the local must stay alive until
    // Wait has returned.
    call_->Finish(&st, Tag());
    EXPECT_TRUE(Wait());
    return st;
  }

 private:
  // The tags are just distinct numbers 1, 2, 3 and so on, and are never dereferenced.
  void* Tag() { return reinterpret_cast<void*>(++n_); }
  bool Wait() {
    void* tag = nullptr;
    bool ok = false;
    // Next returns false only for a queue that is shut down and empty, which cannot happen before
    // the destructor. The operation's own result is in ok.
    EXPECT_TRUE(cq_.Next(&tag, &ok));
    return ok;
  }
  ::grpc::CompletionQueue cq_;
  // Declared after the queue it uses, so it is destroyed first.
  std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> call_;
  intptr_t n_ = 0;
};

TEST_P(CppClientTest, EchoesWithAndWithoutGzipAndCarriesMetadataBothWays) {
  for (grpc_compression_algorithm alg : {GRPC_COMPRESS_NONE, GRPC_COMPRESS_GZIP}) {
    SCOPED_TRACE(alg);
    ::grpc::ClientContext ctx;
    ctx.set_compression_algorithm(alg);
    ctx.AddMetadata("x-echo-plain", "v1");
    // The explicit length keeps the leading zero byte, which would otherwise end the string at
    // once. The "-bin" suffix is what allows arbitrary bytes in a metadata value.
    ctx.AddMetadata("x-echo-raw-bin", std::string("\x00\xff\x10", 3));
    // Larger than HTTP/2's default flow-control window of 65535 bytes.
    std::string req(100000, 'q');
    std::string resp;
    ::grpc::Status st = Unary(ctx, "/quarnel.test.Probe/Echo", req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
    EXPECT_EQ(resp, req);
    EXPECT_EQ(Find(ctx.GetServerInitialMetadata(), "x-echo-plain"), "v1");
    EXPECT_EQ(Find(ctx.GetServerInitialMetadata(), "x-echo-raw-bin"), std::string("\x00\xff\x10", 3));
    // Echo returns each value a second time in the trailers under a changed name; for a binary key
    // the "-t" goes in front of "-bin".
    EXPECT_EQ(Find(ctx.GetServerTrailingMetadata(), "x-echo-plain-t"), "v1");
    EXPECT_EQ(Find(ctx.GetServerTrailingMetadata(), "x-echo-raw-t-bin"), std::string("\x00\xff\x10", 3));
  }
}

TEST_P(CppClientTest, StatusCodeMessageAndDetailsReachTheClient) {
  // The second message has a percent sign, non-ASCII bytes and a newline, which must be
  // percent-encoded in the grpc-message trailer; the third checks an empty message.
  struct Case {
    ::grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {::grpc::StatusCode::NOT_FOUND, "no such thing"},
      {::grpc::StatusCode::INVALID_ARGUMENT, "bad: 100% wrong, caf\xc3\xa9\n"},
      {::grpc::StatusCode::UNAVAILABLE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ::grpc::ClientContext ctx;
    // NOT_FOUND is 5, so the first request reads "5:no such thing". Fail splits at the first
    // colon, so the colon inside the second message survives.
    std::string req = std::to_string(static_cast<int>(c.code)) + ":" + c.message;
    ::grpc::Status st = Unary(ctx, "/quarnel.test.Probe/Fail", req);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
    google::rpc::Status details;
    // The details arrive as a serialized google.rpc.Status, which repeats the code and the message
    // beside the list of details.
    ASSERT_TRUE(details.ParseFromString(st.error_details()));
    EXPECT_EQ(details.code(), static_cast<int>(c.code));
    EXPECT_EQ(details.message(), c.message);
    ASSERT_EQ(details.details_size(), 1);
    EXPECT_EQ(details.details(0).type_url(), kDetailType);
    EXPECT_EQ(details.details(0).value(), req);
  }
}

TEST_P(CppClientTest, UnknownMethodsAndOversizedMessagesAreRefused) {
  struct Case {
    std::string method;
    std::string request;
    grpc_compression_algorithm alg;
    ::grpc::StatusCode want;
  } cases[] = {
      {"/quarnel.test.Probe/Nope", "x", GRPC_COMPRESS_NONE, ::grpc::StatusCode::UNIMPLEMENTED},
      {"/quarnel.test.Nope/Echo", "x", GRPC_COMPRESS_NONE, ::grpc::StatusCode::UNIMPLEMENTED},
      // One byte over the 1 MiB limit.
      {"/quarnel.test.Probe/Echo", std::string((1 << 20) + 1, 'a'), GRPC_COMPRESS_NONE,
       ::grpc::StatusCode::RESOURCE_EXHAUSTED},
      // Small on the wire, over the limit once decompressed.
      {"/quarnel.test.Probe/Echo", std::string(2 << 20, '\0'), GRPC_COMPRESS_GZIP,
       ::grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"/quarnel.test.Probe/Echo", std::string(1 << 20, '\0'), GRPC_COMPRESS_GZIP, ::grpc::StatusCode::OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.request.size()));
    ::grpc::ClientContext ctx;
    ctx.set_compression_algorithm(c.alg);
    std::string resp;
    ::grpc::Status st = Unary(ctx, c.method, c.request, &resp);
    // The limit is inclusive: 1048576 bytes pass and 1048577 are refused. For gzip the
    // decompressed size counts.
    EXPECT_EQ(st.error_code(), c.want) << st.error_message();
    if (st.ok()) {
      EXPECT_EQ(resp, c.request);
    }
  }
}

TEST_P(CppClientTest, DeadlinePassedInTheHandlerEndsTheCallAndItsContext) {
  ::grpc::ClientContext ctx;
  // Far shorter than the 20 seconds the handler sleeps, so the deadline ends the call and not the
  // handler.
  ctx.set_deadline(Clock::now() + std::chrono::seconds(2));
  ::grpc::Status st = Unary(ctx, "/quarnel.test.Probe/Sleep", "");
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  // The handler saw its context end: by the server's own deadline, or by
  // the client's reset of the stream, whichever came first.
  ::grpc::ClientContext probe;
  std::string why;
  // The client may see the deadline before the handler has woken up. LastSleep waits for the
  // handler to record its reason, and it needs a fresh context because a ClientContext serves one
  // call only.
  ASSERT_TRUE(Unary(probe, "/quarnel.test.Probe/LastSleep", "", &why).ok());
  EXPECT_TRUE(why == "context deadline exceeded" || why == "context canceled") << why;
}

TEST_P(CppClientTest, CancelledCallCancelsTheHandlersContext) {
  ::grpc::ClientContext ctx;
  // Unary blocks this thread, so another one has to cancel.
  std::thread cancel([&] {
    // Canceling earlier could end the call before its handler runs, and LastSleep would then have
    // no reason to report.
    EXPECT_TRUE(srv_->probe.state->WaitSleeping());
    ctx.TryCancel();
  });
  ::grpc::Status st = Unary(ctx, "/quarnel.test.Probe/Sleep", "");
  cancel.join();
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::CANCELLED);
  ::grpc::ClientContext probe;
  std::string why;
  ASSERT_TRUE(Unary(probe, "/quarnel.test.Probe/LastSleep", "", &why).ok());
  // No deadline is set on this call, so cancellation is the only reason accepted.
  EXPECT_EQ(why, "context canceled");
}

TEST_P(CppClientTest, ServerStreamingSendsEveryMessage) {
  ::grpc::ClientContext ctx;
  // The request is the number of messages in decimal digits; Count answers with "0" to "299".
  StreamingCall call(*stub_, ctx, "/quarnel.test.Probe/Count", "300");
  std::vector<std::string> got;
  while (std::optional<std::string> m = call.Read()) got.push_back(*m);
  EXPECT_TRUE(call.Finish().ok());
  ASSERT_EQ(got.size(), 300u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], std::to_string(i));
}

TEST_P(CppClientTest, HealthCheckAndWatchFollowChanges) {
  ::grpc::ClientContext check;
  std::string resp;
  ASSERT_TRUE(Unary(check, "/grpc.health.v1.Health/Check", EncodeHealthCheckRequest(""), &resp).ok());
  EXPECT_EQ(DecodeHealthCheckResponse(resp), ServingStatus::Serving);

  ::grpc::ClientContext unknown;
  EXPECT_EQ(Unary(unknown, "/grpc.health.v1.Health/Check", EncodeHealthCheckRequest("no.such.Service")).error_code(),
            ::grpc::StatusCode::NOT_FOUND);

  ::grpc::ClientContext watch;
  StreamingCall call(*stub_, watch, "/grpc.health.v1.Health/Watch", EncodeHealthCheckRequest("svc"));
  std::optional<std::string> first = call.Read();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(DecodeHealthCheckResponse(*first), ServingStatus::ServiceUnknown);
  // Changed only after the first message was read, so the watch is known to have started with
  // ServiceUnknown. The test acts directly on the health object registered with the server.
  srv_->probe.health->SetServingStatus("svc", ServingStatus::Serving);
  std::optional<std::string> second = call.Read();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(DecodeHealthCheckResponse(*second), ServingStatus::Serving);
  srv_->probe.health->SetServingStatus("svc", ServingStatus::NotServing);
  std::optional<std::string> third = call.Read();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(DecodeHealthCheckResponse(*third), ServingStatus::NotServing);
  // The watch goes on until its call ends, so Finish would wait without this cancel.
  watch.TryCancel();
  EXPECT_EQ(call.Finish().error_code(), ::grpc::StatusCode::CANCELLED);
}

TEST_P(CppClientTest, OTLPLogsExportIsServed) {
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest req;
  auto* sl = req.add_resource_logs()->add_scope_logs();
  for (int i = 0; i < 3; ++i) sl->add_log_records()->mutable_body()->set_string_value("line " + std::to_string(i));
  for (grpc_compression_algorithm alg : {GRPC_COMPRESS_NONE, GRPC_COMPRESS_GZIP}) {
    ::grpc::ClientContext ctx;
    ctx.set_compression_algorithm(alg);
    std::string resp;
    ::grpc::Status st = Unary(ctx, "/opentelemetry.proto.collector.logs.v1.LogsService/Export", req.SerializeAsString(),
                              &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    opentelemetry::proto::collector::logs::v1::ExportLogsServiceResponse out;
    ASSERT_TRUE(out.ParseFromString(resp));
    // The probe's log service reports the number of records it received as rejected. The 3
    // therefore shows that the request was decoded and the response carried back, not that
    // anything was wrong with the records.
    EXPECT_EQ(out.partial_success().rejected_log_records(), 3);
  }
}

// A handler that throws ends its own call only; the call is not left
// counted as running, so the graceful stop returns.
TEST_P(CppClientTest, GracefulStopReturnsAfterAHandlerThrew) {
  for (int i = 0; i < 3; ++i) {
    ::grpc::ClientContext ctx;
    // Bounds the call, so a server that never answers makes it fail instead of hanging the test.
    ctx.set_deadline(Clock::now() + std::chrono::seconds(20));
    EXPECT_FALSE(Unary(ctx, "/quarnel.test.Probe/Throw", "").ok());
  }
  ::grpc::ClientContext ctx;
  ctx.set_deadline(Clock::now() + std::chrono::seconds(20));
  // The same server still answers after three handlers have thrown.
  EXPECT_TRUE(Unary(ctx, "/quarnel.test.Probe/Echo", "x").ok());
  std::atomic<bool> stopped = false;
  std::thread stopper([&] {
    srv_->probe.server->GracefulStop();
    stopped = true;
  });
  // Polls for at least 30 seconds, 3000 times 10 ms, because joining at once would hang the test
  // if the graceful stop never returned.
  for (int i = 0; i < 3000 && !stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(stopped.load()) << "the stop still waits for the calls that threw";
  if (!stopped) srv_->probe.server->Stop();  // let the stopper end
  stopper.join();
  // The destructor calls Stop again on the already stopped server and then joins the thread that
  // ran Serve.
  srv_.reset();
}

TEST_P(CppClientTest, GracefulStopRefusesNewCallsAndWaitsForRunningOnes) {
  // The sleeping call must outlast the refusals however slow the machine is,
  // so its deadline is far off and the test cancels it once they are seen.
  ::grpc::ClientContext sleeping;
  sleeping.set_deadline(Clock::now() + std::chrono::seconds(120));
  ::grpc::Status slept;
  // The thread writes slept, so it may be read only after the join below.
  std::thread sleeper([&] { slept = Unary(sleeping, "/quarnel.test.Probe/Sleep", ""); });
  ASSERT_TRUE(srv_->probe.state->WaitSleeping());
  std::atomic<bool> stopped = false;
  std::thread stopper([&] {
    srv_->probe.server->GracefulStop();
    stopped = true;
  });
  // Calls go on until the server drains; then they are refused while the
  // sleeping call still runs.
  ::grpc::Status refused;
  // The stopper may not have begun yet, so early calls can still succeed. The loop ends at the
  // first UNAVAILABLE, or after 1000 calls, and the check below then fails.
  for (int i = 0; i < 1000 && refused.error_code() != ::grpc::StatusCode::UNAVAILABLE; ++i) {
    ::grpc::ClientContext ctx;
    refused = Unary(ctx, "/quarnel.test.Probe/Echo", "x");
  }
  // Refused on the connection the call came on, or, once the client took
  // the server's GOAWAY and connected again, by the closed listener.
  EXPECT_EQ(refused.error_code(), ::grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(refused.error_message() == "the server is stopping" ||
              refused.error_message().find("Connection refused") != std::string::npos)
      << refused.error_message();
  // Has to be checked before the cancel, since the stop is free to finish as soon as the sleeping
  // call ends.
  EXPECT_FALSE(stopped.load()) << "the stop did not wait for the running call";
  sleeping.TryCancel();
  // The sleeper comes first: the graceful stop returns only when no call is left running.
  sleeper.join();
  stopper.join();
  // Cancelled; or, when the client library is slower to end the call than
  // the server to close the drained connection, unavailable.
  EXPECT_TRUE(slept.error_code() == ::grpc::StatusCode::CANCELLED ||
              slept.error_code() == ::grpc::StatusCode::UNAVAILABLE)
      << slept.error_code() << " " << slept.error_message();
  srv_.reset();  // joins Serve
}

TEST(CppServeTest, ServeReturnsOnceStopped) {
  configgrpc::ServerConfig cfg = configgrpc::NewDefaultServerConfig();
  cfg.net_addr.endpoint = "127.0.0.1:0";
  Result<std::unique_ptr<RunningProbe>> r = StartProbe(cfg);
  ASSERT_TRUE(r.ok());
  (*r)->probe.server->Stop();
  (*r)->thread.join();
  // Written by the serving thread when Serve returned, and readable here because that thread has
  // been joined.
  EXPECT_EQ((*r)->served.Message(), "grpc: the server has been stopped");
  Result<confignet::Socket> again = cfg.net_addr.Listen(Context::Background());
  ASSERT_TRUE(again.ok());
  // A fresh listener does not revive a stopped server: Serve returns the same error. The dup gives
  // the listener a descriptor separate from the socket's.
  EXPECT_EQ((*r)->probe.server->Serve(httpserver::Listener(::dup(again->fd()))).Message(),
            "grpc: the server has been stopped");
}

// Runs each CppClientTest case twice and labels the runs H2C and TLS in place of the indexes 0 and
// 1.
INSTANTIATE_TEST_SUITE_P(Transports, CppClientTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "TLS" : "H2C"; });

}  // namespace
}  // namespace quarnel::grpc::interop
