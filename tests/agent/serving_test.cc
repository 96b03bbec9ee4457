// The agent's OTLP receiver under clients that misbehave or ask for more
// than the common case: gRPC messages in every encoding it announces,
// requests whose bodies never end (HTTP/1.1, HTTP/2 streams, gRPC calls),
// and clients enough to use up its open-file limit. The program runs as a
// child; the clients are raw sockets.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/configgrpc/compressor.h"
#include "internal/base/io.h"
#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/testing/curl_client.h"
#include "internal/httpserver/testing/h2_client.h"
#include "internal/httpserver/testing/raw_http1.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel {
namespace {

using agenttest::Background;
using agenttest::Eventually;
using agenttest::FreePort;
using httpserver::testing::CurlRequest;
using httpserver::testing::CurlResponse;
using httpserver::testing::Perform;
using httpserver::testing::Proto;
using httpserver::testing::RawH2Client;
using httpserver::testing::RawHTTP1;
namespace logspb = opentelemetry::proto::collector::logs::v1;

// An agent whose OTLP receiver (gRPC and HTTP) feeds a logs pipeline that
// exports to a sink.
class ServingAgent {
 public:
  explicit ServingAgent(const std::string& name) : tmp_(name), grpc_port_(FreePort()), http_port_(FreePort()) {
    const std::filesystem::path config = std::filesystem::path(tmp_.Path()) / "agent.yaml";
    std::ofstream(config) << agenttest::OTLPToSinkConfig(
        {.http_port = http_port_, .grpc_port = grpc_port_, .sink = sink_.Base(), .signals = {"logs"}});
    agent_ = std::make_unique<Background>(std::vector<std::string>{AGENT_BIN, "--config=file:" + config.string()},
                                          "QUARNEL_AGENT_TEST=serving",
                                          std::filesystem::path(tmp_.Path()) / "agent.log");
  }
  // Whether it started and says it is ready.
  bool Ready() {
    if (!agent_->Started()) return false;
    Eventually([&] { return agent_->Log().find("Everything is ready.") != std::string::npos || !agent_->Running(); });
    return agent_->Running() && agent_->Log().find("Everything is ready.") != std::string::npos;
  }
  // Whether a log record with this body reached the sink.
  bool Delivered(const std::string& body) const {
    for (const e2e::SinkRequest& r : sink_.Accepted()) {
      logspb::ExportLogsServiceRequest got;
      if (!got.ParseFromString(r.body)) continue;
      for (const auto& rl : got.resource_logs()) {
        for (const auto& sl : rl.scope_logs()) {
          for (const auto& rec : sl.log_records()) {
            if (rec.body().string_value() == body) return true;
          }
        }
      }
    }
    return false;
  }
  Background& Process() { return *agent_; }
  int GRPCPort() const { return grpc_port_; }
  int HTTPPort() const { return http_port_; }
  std::filesystem::path Dir() const { return std::filesystem::path(tmp_.Path()); }

 private:
  fstest::TempDir tmp_;
  e2e::OTLPSink sink_;
  int grpc_port_;
  int http_port_;
  std::unique_ptr<Background> agent_;
};

std::string LogsRequest(const std::string& body) {
  logspb::ExportLogsServiceRequest req;
  req.add_resource_logs()->add_scope_logs()->add_log_records()->mutable_body()->set_string_value(body);
  return req.SerializeAsString();
}

// One gRPC message: the compressed flag, the length, the bytes.
std::string GRPCFrame(bool compressed, const std::string& msg) {
  std::string out(5, '\0');
  out[0] = compressed ? 1 : 0;
  const auto n = static_cast<uint32_t>(msg.size());
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  return out + msg;
}

// A unary export call over h2c (libcurl), the message in `encoding` ("" for none).
CurlResponse ExportOverGRPC(int port, const std::string& encoding, const std::string& msg) {
  std::string wire = msg;
  if (!encoding.empty()) {
    std::shared_ptr<configgrpc::Compressor> c = configgrpc::Compressors().Get(encoding);
    EXPECT_NE(c, nullptr) << encoding;
    if (c == nullptr) return {};
    std::vector<uint8_t> out;
    VectorWriter sink(&out);
    Result<std::unique_ptr<WriteCloser>> w = c->Compress(sink);
    EXPECT_TRUE(w.ok());
    EXPECT_FALSE((*w)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
    EXPECT_FALSE((*w)->Close());
    wire.assign(out.begin(), out.end());
  }
  CurlRequest req{
      .url = "http://127.0.0.1:" + std::to_string(port) + "/opentelemetry.proto.collector.logs.v1.LogsService/Export",
      .proto = Proto::kH2C,
      .method = "POST",
      .body = GRPCFrame(!encoding.empty(), wire),
      .has_body = true,
      .headers = {"content-type: application/grpc", "te: trailers"},
      .timeout_s = 10};
  if (!encoding.empty()) req.headers.push_back("grpc-encoding: " + encoding);
  return Perform(req);
}

// Every gRPC server of the agent takes "zstd" and "snappy" messages, as
// well as "gzip" and none, and announces them.
TEST(AgentServingTest, GRPCReceiverTakesEveryAnnouncedEncoding) {
  configgrpc::RegisterDefaultCompressors();  // this process's compressors, to make the messages
  ServingAgent agent("agent_encodings");
  ASSERT_TRUE(agent.Ready()) << agent.Process().Log();
  for (const std::string encoding : {"", "gzip", "zstd", "snappy"}) {
    SCOPED_TRACE(encoding);
    const std::string body = "a record sent with encoding '" + encoding + "'";
    CurlResponse resp = ExportOverGRPC(agent.GRPCPort(), encoding, LogsRequest(body));
    ASSERT_EQ(resp.code, 0) << resp.error;
    EXPECT_EQ(resp.Header("grpc-status"), "0") << resp.Header("grpc-message");
    const std::string accepted = resp.Header("grpc-accept-encoding");
    for (const char* name : {"gzip", "zstd", "snappy"}) EXPECT_NE(accepted.find(name), std::string::npos) << accepted;
    EXPECT_TRUE(Eventually([&] { return agent.Delivered(body); })) << agent.Process().Log();
  }
  agent.Process().Signal(SIGTERM);
  EXPECT_EQ(agent.Process().Wait(), 0) << agent.Process().Log();
}

// Clients that send a request head and the start of its body, then
// nothing: more of them than the receiver has handler threads, over
// HTTP/1.1 connections, as HTTP/2 streams of one connection, and as gRPC
// calls on one connection. Every other client is still served at once.
TEST(AgentServingTest, UnfinishedRequestsStallNoReceiver) {
  configgrpc::RegisterDefaultCompressors();
  ServingAgent agent("agent_unfinished");
  ASSERT_TRUE(agent.Ready()) << agent.Process().Log();
  std::vector<std::unique_ptr<RawHTTP1>> h1;
  for (int i = 0; i < 32; ++i) {
    h1.push_back(std::make_unique<RawHTTP1>(agent.HTTPPort()));
    ASSERT_TRUE(
        h1.back()->Send("POST /v1/logs HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-protobuf\r\n"
                        "Content-Length: 1000\r\n\r\n0123456789"));
  }
  auto h2_conn = std::make_unique<RawH2Client>(agent.HTTPPort());
  RawH2Client& h2 = *h2_conn;
  ASSERT_TRUE(h2.Connected());
  for (int i = 0; i < 32; ++i) {
    ASSERT_GT(h2.Post("/v1/logs", {{"content-type", "application/x-protobuf"}}, "0123456789", false), 0);
  }
  auto calls_conn = std::make_unique<RawH2Client>(agent.GRPCPort());
  RawH2Client& calls = *calls_conn;
  ASSERT_TRUE(calls.Connected());
  const std::string partial = GRPCFrame(false, std::string(1000, 'x'))
                                  .substr(0, 15);  // a message of 1000 bytes, 10 sent
  for (int i = 0; i < 96; ++i) {
    ASSERT_GT(calls.Post("/opentelemetry.proto.collector.logs.v1.LogsService/Export",
                         {{"content-type", "application/grpc"}, {"te", "trailers"}}, partial, false),
              0);
  }
  // Sends them all; none is answered.
  EXPECT_FALSE(h2.Run([&] { return h2.Closed(1); }, std::chrono::milliseconds(300)));
  EXPECT_FALSE(calls.Run([&] { return calls.Closed(1); }, std::chrono::milliseconds(300)));

  const auto start = std::chrono::steady_clock::now();
  for (Proto proto : {Proto::kHTTP1, Proto::kH2C}) {
    SCOPED_TRACE(static_cast<int>(proto));
    const std::string body = "served beside unfinished requests, proto " + std::to_string(static_cast<int>(proto));
    CurlResponse r = Perform({.url = "http://127.0.0.1:" + std::to_string(agent.HTTPPort()) + "/v1/logs",
                              .proto = proto,
                              .body = LogsRequest(body),
                              .has_body = true,
                              .headers = {"Content-Type: application/x-protobuf"},
                              .timeout_s = 5});
    EXPECT_EQ(r.code, 0) << r.error;
    EXPECT_EQ(r.status, 200);
    if (r.status == 200) {
      EXPECT_TRUE(Eventually([&] { return agent.Delivered(body); })) << agent.Process().Log();
    }
  }
  const std::string body = "served over gRPC beside unfinished calls";
  CurlResponse g = ExportOverGRPC(agent.GRPCPort(), "", LogsRequest(body));
  EXPECT_EQ(g.code, 0) << g.error;
  EXPECT_EQ(g.Header("grpc-status"), "0") << g.Header("grpc-message");
  if (g.Header("grpc-status") == "0") {
    EXPECT_TRUE(Eventually([&] { return agent.Delivered(body); })) << agent.Process().Log();
  }
  // Well within the 30 s a body may stay silent: nothing waited for that.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  // Gone before the agent stops, which would otherwise give their
  // connections time to finish.
  h1.clear();
  h2_conn.reset();
  calls_conn.reset();
  agent.Process().Signal(SIGTERM);
  EXPECT_EQ(agent.Process().Wait(), 0) << agent.Process().Log();
}

// The CPU time (user and system) the process has used.
std::chrono::milliseconds CPUTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoll(f);
    if (i == 15) stime = std::stoll(f);
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Clients enough to use up the agent's open-file limit: it stops accepting
// for a while rather than trying again at once (a whole core), says so in
// one line, and serves the waiting client once descriptors are free again.
TEST(AgentServingTest, AcceptingPausesAtTheOpenFileLimit) {
  // The agent starts with a low limit (it inherits this process's).
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  rlimit low = mine;
  low.rlim_cur = std::min<rlim_t>(mine.rlim_cur, 192);
  const quarnel::fstest::TempDir sup("agent_fd_suppressions");
  // With no descriptor left the sanitizers cannot check the dynamic type of
  // an object (the check opens a pipe) and report every such call: those
  // checks are off in this agent. Its environment is this process's, with
  // the sanitizer options replaced.
  const std::string suppressions = (std::filesystem::path(sup.Path()) / "ubsan.supp").string();
  std::ofstream(suppressions) << "vptr:*\n";
  const char* had = std::getenv("UBSAN_OPTIONS");
  const std::string options = had != nullptr ? had : "";
  ASSERT_EQ(
      ::setenv("UBSAN_OPTIONS", ((options.empty() ? "" : options + ":") + "suppressions=" + suppressions).c_str(), 1),
      0);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto agent = std::make_unique<ServingAgent>("agent_fd_limit");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
  if (had != nullptr) {
    ASSERT_EQ(::setenv("UBSAN_OPTIONS", options.c_str(), 1), 0);
  } else {
    ASSERT_EQ(::unsetenv("UBSAN_OPTIONS"), 0);
  }
  ASSERT_TRUE(agent->Ready()) << agent->Process().Log();

  // Connections the agent keeps open, until one is no longer answered.
  const std::string probe = "GET /v1/logs HTTP/1.1\r\nHost: a\r\n\r\n";
  std::vector<std::unique_ptr<RawHTTP1>> held;
  std::unique_ptr<RawHTTP1> waiting;
  for (int i = 0; i < 400 && !waiting; ++i) {
    auto c = std::make_unique<RawHTTP1>(agent->HTTPPort());
    ASSERT_TRUE(c->Connected());
    ASSERT_TRUE(c->Send(probe));
    if (c->Response(std::chrono::seconds(2)).first == 405) {
      held.push_back(std::move(c));
    } else {
      waiting = std::move(c);
    }
  }
  ASSERT_NE(waiting, nullptr) << "the agent answered 400 connections";
  const std::chrono::milliseconds before = CPUTime(agent->Process().Pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::chrono::milliseconds used = CPUTime(agent->Process().Pid()) - before;
  EXPECT_LT(used, std::chrono::milliseconds(300));
  EXPECT_EQ(agenttest::Occurrences(agent->Process().Log(), "too many open files: accepting paused"), 1u)
      << agent->Process().Log();

  held.clear();
  auto [status, text] = waiting->Response(std::chrono::seconds(10));
  EXPECT_EQ(status, 405) << text;
  agent->Process().Signal(SIGTERM);
  EXPECT_EQ(agent->Process().Wait(), 0) << agent->Process().Log();
}

}  // namespace
}  // namespace quarnel
