// The agent's own metrics, spans and logs exported over OTLP/gRPC to our
// gRPC server on loopback; the requests are decoded with libprotobuf.
#include <gtest/gtest.h>

#include <mutex>

#include "component/config.h"
#include "internal/base/testing/ports.h"
#include "internal/grpc/status.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "service/conftelemetry/conftelemetry.h"
#include "service/conftelemetry/yamlconfig_test.h"
#include "service/internal/testutil/otlpgrpcsink.h"

namespace quarnel::service::conftelemetry {
namespace {

using GRPCSink = testutil::OTLPGRPCSink;

// Completes any of the three settings types with fixed build info and the resource CreateResource
// makes from an empty configuration. A failure there is recorded without stopping the test, and
// the settings come back without a resource. The command set here is what the trace check later
// expects as service.name.
template <typename S>
S WithResource(S set) {
  set.build_info = {.command = "quarnel-agent", .description = "d", .version = "1.2.3"};
  auto r = CreateResource(Context::Background(), {.build_info = set.build_info}, ConfigFrom("{}"));
  EXPECT_TRUE(r.ok());
  if (r.ok()) set.resource = std::move(r->resource);
  return set;
}

// Returns the first value under key. A missing key and a key with no values both give "<absent>",
// so a comparison fails with readable text and front() is not called on an empty list. Keys are
// looked up in lower case because the sender lowers header names before it uses them as metadata.
std::string First(const grpc::Metadata& md, const std::string& key) {
  auto it = md.find(key);
  return it == md.end() || it->second.empty() ? "<absent>" : it->second.front();
}

TEST(OTLPGRPCExport, MetricsSpansAndLogsReachTheServer) {
  GRPCSink sink;
  ASSERT_GT(sink.Port(), 0);
  // Doubled braces are fmt escapes and come out single, so this text can be joined by plain
  // concatenation into the metrics and logs configurations, whose own braces are single. It sets
  // one header through each of the two header fields, and X-Api-Key has capitals so that the
  // lowering of names is exercised too.
  const std::string otlp = fmt::format(
      "{{protocol: grpc, endpoint: \"http://127.0.0.1:{}\", compression: gzip, timeout: 20000, "
      "headers: [{{name: X-Api-Key, value: k1}}], headers_list: \"x-team=core\"}}",
      sink.Port());

  // The interval is 3600000 ms, an hour, so the timer does not fire during the test and the one
  // metrics request comes from Shutdown.
  auto mp = CreateMeterProvider(
      Context::Background(), WithResource(selftelemetry::MeterSettings{}),
      ConfigFrom("metrics: {level: detailed, readers: [{periodic: {interval: 3600000, exporter: {otlp: " + otlp +
                 "}}}]}"));
  ASSERT_TRUE(mp.ok()) << mp.error().Message();
  (*mp)->GetMeter("m")->Int64Counter("tessark_sent")->Add(5);
  ASSERT_FALSE((*mp)->Shutdown(Context::Background()));  // sends the last collection

  // Without a scheme, insecure: plain text as well.
  auto tp = CreateTracerProvider(
      Context::Background(), WithResource(selftelemetry::TracerSettings{}),
      ConfigFrom(fmt::format("traces: {{processors: [{{simple: {{exporter: {{otlp: {{protocol: grpc, endpoint: "
                             "\"127.0.0.1:{}\", insecure: true}}}}}}}}]}}",
                             sink.Port())));
  ASSERT_TRUE(tp.ok()) << tp.error().Message();
  (*tp)->GetTracer("t", {})->Start(Context::Background(), "work").End();
  // Each provider is shut down before the next one is created, which fixes the order of the
  // requests read below: metrics, traces, logs.
  ASSERT_FALSE((*tp)->Shutdown(Context::Background()));

  auto lg = CreateLogger(
      Context::Background(), WithResource(selftelemetry::LoggerSettings{}),
      ConfigFrom("logs: {output_paths: [], processors: [{simple: {exporter: {otlp: " + otlp + "}}}]}"));
  ASSERT_TRUE(lg.ok()) << lg.error().Message();
  lg->logger.Warn("over grpc", {{"n", 3}});
  ASSERT_FALSE(lg->shutdown(Context::Background()));

  const std::vector<GRPCSink::Received> got = sink.Requests();
  // Fatal because the checks below index got[0] to got[2]. The exact count also shows that no
  // signal was sent twice.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export");
  EXPECT_EQ(First(got[0].metadata, "x-api-key"), "k1");
  EXPECT_EQ(First(got[0].metadata, "x-team"), "core");
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest metrics;
  // Parsing has to succeed before the fields mean anything, so this is an ASSERT while the
  // comparisons after it are EXPECTs.
  ASSERT_TRUE(metrics.ParseFromString(got[0].request));
  ASSERT_EQ(metrics.resource_metrics_size(), 1);
  const auto& m = metrics.resource_metrics(0).scope_metrics(0).metrics(0);
  EXPECT_EQ(m.name(), "tessark_sent");
  EXPECT_EQ(m.sum().data_points(0).as_int(), 5);

  EXPECT_EQ(got[1].method, "/opentelemetry.proto.collector.trace.v1.TraceService/Export");
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest traces;
  ASSERT_TRUE(traces.ParseFromString(got[1].request));
  EXPECT_EQ(traces.resource_spans(0).scope_spans(0).spans(0).name(), "work");
  // The resource may carry other attributes in any order, so service.name is searched for instead
  // of read at a fixed index.
  bool named = false;
  for (const auto& kv : traces.resource_spans(0).resource().attributes()) {
    named = named || (kv.key() == "service.name" && kv.value().string_value() == "quarnel-agent");
  }
  EXPECT_TRUE(named);

  EXPECT_EQ(got[2].method, "/opentelemetry.proto.collector.logs.v1.LogsService/Export");
  EXPECT_EQ(First(got[2].metadata, "x-api-key"), "k1");
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest logs;
  ASSERT_TRUE(logs.ParseFromString(got[2].request));
  const auto& rec = logs.resource_logs(0).scope_logs(0).log_records(0);
  EXPECT_EQ(rec.body().string_value(), "over grpc");
  EXPECT_EQ(rec.severity_text(), "warn");
}

// A failed call reaches the telemetry error handler as an error with its
// status: the server's own, or Unavailable when nobody listens.
TEST(OTLPGRPCExport, FailedCallsAreErrorsWithTheirStatus) {
  std::mutex mu;
  std::vector<Error> errors;
  // The handler may be called from a thread other than the test's, so errors is touched only under
  // mu.
  telemetry::SetErrorHandler([&](const Error& err) {
    std::lock_guard lock(mu);
    errors.push_back(err);
  });
  GRPCSink sink;
  const int closed = nettest::FreeLoopbackPort();  // nobody listens on it
  ASSERT_NE(closed, 0);
  struct Case {
    const char* name;
    int port;
    std::optional<grpc::Status> fail;
    grpc::Code code;
    std::string message;  // empty: not checked
  };
  // The percent sign in the second message is deliberate. gRPC percent-encodes status messages on
  // the wire, so "50% off" travels as "50%25 off" and has to be decoded back to the same text. The
  // last case needs no planned status, since its call never reaches the sink.
  const std::vector<Case> cases = {
      {"unavailable server", sink.Port(), grpc::Status{grpc::Code::Unavailable, "try later", {}},
       grpc::Code::Unavailable, "try later"},
      {"refused with a message", sink.Port(), grpc::Status{grpc::Code::InvalidArgument, "bad batch: 50% off", {}},
       grpc::Code::InvalidArgument, "bad batch: 50% off"},
      {"nobody listening", closed, std::nullopt, grpc::Code::Unavailable, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.FailWith(c.fail);
    {
      // Drops what the previous case reported, so the count below belongs to this case alone.
      std::lock_guard lock(mu);
      errors.clear();
    }
    auto tp = CreateTracerProvider(
        Context::Background(), WithResource(selftelemetry::TracerSettings{}),
        ConfigFrom(fmt::format("traces: {{processors: [{{simple: {{exporter: {{otlp: {{protocol: grpc, endpoint: "
                               "\"http://127.0.0.1:{}\", timeout: 20000}}}}}}}}]}}",
                               c.port)));
    ASSERT_TRUE(tp.ok()) << tp.error().Message();
    (*tp)->GetTracer("t", {})->Start(Context::Background(), "work").End();
    // The shutdown itself succeeds even though the export failed: the failure is seen only through
    // the error handler.
    ASSERT_FALSE((*tp)->Shutdown(Context::Background()));
    std::lock_guard lock(mu);
    // One span through the simple processor makes one export call, hence exactly one error. Fatal
    // because errors[0] is read next.
    ASSERT_EQ(errors.size(), 1u);
    const grpc::Status st = grpc::StatusFromError(errors[0]);
    EXPECT_EQ(st.code, c.code) << errors[0].Message();
    if (!c.message.empty()) {
      EXPECT_EQ(st.message, c.message);
    }
  }
  telemetry::SetErrorHandler(nullptr);
}

}  // namespace
}  // namespace quarnel::service::conftelemetry
