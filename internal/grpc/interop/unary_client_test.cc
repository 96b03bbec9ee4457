// configgrpc's unary client calling a server of Debian's gRPC C++ library
// (an asynchronous generic service, raw byte buffers), over h2c and over
// TLS; the server decodes what arrives with libprotobuf.
#include "config/configgrpc/unary_client.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/grpc/interop/grpcpp_unary.h"
#include "internal/grpc/status.h"
#include "internal/httpserver/testing/curl_client.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tdata/tlog/logs.h"
#include "tdata/tlog/marshal.h"

namespace quarnel::grpc::interop {
namespace {

// A libgrpc++ server answering every method with an empty message, or with
// the status it is told to fail with; it keeps what each call carried.
class GrpcppServer {
 public:
  // What one handled call carried, copied out of gRPC's own objects because Run destroys its
  // context and stream after each call.
  struct Call {
    std::string method;
    std::multimap<std::string, std::string> metadata;
    std::string request;
  };

  // A null pki serves plaintext, otherwise TLS with the server key and certificate read from pki's
  // files. The completion queue must be added before BuildAndStart, and the thread starts last
  // because Run uses both the queue and the registered service.
  explicit GrpcppServer(const httpserver::testing::TestPKI* pki) {
    std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials();
    if (pki != nullptr) {
      auto read = [](const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
      };
      ::grpc::SslServerCredentialsOptions o;
      o.pem_key_cert_pairs.push_back({read(pki->server_key), read(pki->server_cert)});
      creds = ::grpc::SslServerCredentials(o);
    }
    ::grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port. BuildAndStart writes the chosen one to port_,
    // which stays 0 if binding fails, so the test checks Port() before it goes on.
    b.AddListeningPort("127.0.0.1:0", creds, &port_);
    b.RegisterAsyncGenericService(&service_);
    cq_ = b.AddCompletionQueue();
    server_ = b.BuildAndStart();
    thread_ = std::thread([this] { Run(); });
  }
  ~GrpcppServer() {
    // The server first: the loop's pending or next request then fails and
    // the loop ends; a request made after the queue's shutdown would abort.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    thread_.join();
    cq_->Shutdown();
    void* tag = nullptr;
    bool ok = false;
    // gRPC wants a queue drained before it is destroyed. The loop's thread has been joined by now,
    // so nothing else takes events from it.
    while (cq_->Next(&tag, &ok)) {
    }
  }
  int Port() const { return port_; }
  // The status stays in force for later calls until it is replaced, and nullopt brings back the
  // empty OK answer. Set it before making the call it is meant for.
  void FailWith(std::optional<::grpc::Status> st) {
    std::lock_guard lock(mu_);
    fail_ = std::move(st);
  }
  // Returns a copy, so the caller can look through it while Run appends.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // One call at a time: wait for it, read its message, answer.
  void Run() {
    for (;;) {
      ::grpc::GenericServerContext ctx;
      ::grpc::GenericServerAsyncReaderWriter stream(&ctx);
      // The same queue serves as call queue and notification queue, so Wait sees new calls and
      // finished operations alike.
      service_.RequestCall(&ctx, &stream, cq_.get(), cq_.get(), Tag(1));
      if (!Wait()) return;
      ::grpc::ByteBuffer in;
      stream.Read(&in, Tag(2));
      // False when the client ends its side without a message. The call is then recorded with an
      // empty request and still answered.
      const bool read = Wait();
      Call call{.method = ctx.method(), .metadata = {}, .request = read ? FromBuffer(in) : std::string()};
      for (const auto& [k, v] : ctx.client_metadata()) {
        call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
      std::optional<::grpc::Status> fail;
      {
        // The call is recorded before it is answered, so a client that has its answer finds the
        // call at the back of Calls().
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(call));
        fail = fail_;
      }
      if (fail) {
        stream.Finish(*fail, Tag(3));
      } else {
        // An empty buffer still makes a message, of length zero. The client therefore gets a
        // successful, empty response and not a call without one.
        stream.WriteAndFinish(ToBuffer(""), ::grpc::WriteOptions(), ::grpc::Status::OK, Tag(3));
      }
      // Finish must have completed before the context and stream go out of scope at the end of
      // this round.
      if (!Wait()) return;
    }
  }
  // The numbers only tell the operations apart when debugging: one operation is pending at a time,
  // so Wait doesn't look at the tag.
  static void* Tag(intptr_t n) { return reinterpret_cast<void*>(n); }
  // Blocks for the next event. False means either that the operation failed or that the queue is
  // shut down and empty.
  bool Wait() {
    void* tag = nullptr;
    bool ok = false;
    return cq_->Next(&tag, &ok) && ok;
  }

  ::grpc::AsyncGenericService service_;
  std::unique_ptr<::grpc::ServerCompletionQueue> cq_;
  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::optional<::grpc::Status> fail_;
};

constexpr std::string_view kLogsExport = "/opentelemetry.proto.collector.logs.v1.LogsService/Export";

// If marshalling fails, the test is marked failed and an empty request is returned, so the caller
// needs no error path.
std::vector<uint8_t> LogsRequest(const std::string& body) {
  tlog::Logs ld = tlog::NewLogs();
  tlog::ResourceLogs rl = ld.ResourceLogs().AppendEmpty();
  rl.Resource().Attributes().PutStr("service.name", "quarnel-agent");
  tlog::LogRecord r = rl.ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
  r.Body().SetStr(body);
  Result<std::vector<uint8_t>> bytes = tlog::ProtoMarshaler().MarshalLogs(ld);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::vector<uint8_t>{};
}

// The parameter chooses the transport: true for TLS, false for plaintext.
class UnaryClientInteropTest : public ::testing::TestWithParam<bool> {};

TEST_P(UnaryClientInteropTest, ExportsReachTheServerAndStatusesComeBack) {
  std::unique_ptr<httpserver::testing::TestPKI> pki;
  // Declared before the server and kept for the whole test, since the client also needs the CA
  // file. Left null, it selects plaintext on both sides.
  if (GetParam()) pki = std::make_unique<httpserver::testing::TestPKI>();
  GrpcppServer srv(pki.get());
  ASSERT_GT(srv.Port(), 0);
  for (const std::string compression : {"", "gzip"}) {
    SCOPED_TRACE(compression.empty() ? "identity" : compression);
    configgrpc::UnaryClientOptions opts{
        // The address the server listens on: "localhost" may reach another
        // test's server on the same port number over IPv6.
        .endpoint = fmt::format("{}://127.0.0.1:{}", pki ? "https" : "http", srv.Port()),
        .metadata = {{"x-tenant", {"t1"}}},
        .compression = compression,
        .timeout = std::chrono::seconds(20)};
    if (pki) opts.ca_file = pki->ca;
    auto client = configgrpc::UnaryClient::New(opts);
    ASSERT_TRUE(client.ok()) << client.error().Message();

    srv.FailWith(std::nullopt);
    // At over 200,000 bytes the body exceeds HTTP/2's default frame size (16,384) and window
    // (65,535), and the distinct ending shows that the tail arrived too.
    const std::string body = std::string(200000, 'z') + " the end";
    Result<std::vector<uint8_t>> resp = (*client)->Call(Context::Background(), kLogsExport, LogsRequest(body));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_TRUE(resp->empty());
    const GrpcppServer::Call call = srv.Calls().back();
    EXPECT_EQ(call.method, kLogsExport);
    auto tenant = call.metadata.find("x-tenant");
    ASSERT_NE(tenant, call.metadata.end());
    EXPECT_EQ(tenant->second, "t1");
    opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest req;
    ASSERT_TRUE(req.ParseFromString(call.request));
    ASSERT_EQ(req.resource_logs_size(), 1);
    EXPECT_EQ(req.resource_logs(0).scope_logs(0).log_records(0).body().string_value(), body);
    EXPECT_EQ(req.resource_logs(0).resource().attributes(0).value().string_value(), "quarnel-agent");

    struct Case {
      ::grpc::Status status;
      Code code;
    };
    // The second message holds non-ASCII bytes, a percent sign and a newline, which the
    // grpc-message header carries percent-encoded. Equality below shows that they survive the
    // round trip.
    for (const Case& c :
         {Case{::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "down for maintenance"), Code::Unavailable},
          Case{::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "na\xc3\xafve: 100% bad\n"),
               Code::InvalidArgument}}) {
      srv.FailWith(c.status);
      Result<std::vector<uint8_t>> failed = (*client)->Call(Context::Background(), kLogsExport, LogsRequest("x"));
      ASSERT_FALSE(failed.ok());
      const Status st = StatusFromError(failed.error());
      EXPECT_EQ(st.code, c.code);
      EXPECT_EQ(st.message, c.status.error_message());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, UnaryClientInteropTest, ::testing::Bool());

}  // namespace
}  // namespace quarnel::grpc::interop
