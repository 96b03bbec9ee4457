// The three signals' services side by side in one registry.

#include "tdata/otlp/grpcservice.h"

#include <gtest/gtest.h>

#include <string>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tdata/otlp/codec_test_support.h"
#include "tdata/tlog/tlogotlp/export.h"
#include "tdata/tmetric/tmetricotlp/export.h"
#include "tdata/ttrace/ttraceotlp/export.h"

namespace quarnel::tdata::otlp {
namespace {

namespace pb = opentelemetry::proto::collector;

using testing::Bytes;

// Each answers with the count of its batch as the rejected count.
class Logs : public tlogotlp::UnimplementedGRPCServer {
  tlogotlp::ExportResult Export(const Context&, const tlogotlp::ExportRequest& req) override {
    auto resp = tlogotlp::NewExportResponse();
    resp.PartialSuccess().SetRejectedLogRecords(req.Logs().LogRecordCount());
    // The empty second member means no error, which is why the test can expect code 0 alongside a
    // non-zero rejected count.
    return {resp, {}};
  }
};
class Traces : public ttraceotlp::UnimplementedGRPCServer {
  ttraceotlp::ExportResult Export(const Context&, const ttraceotlp::ExportRequest& req) override {
    auto resp = ttraceotlp::NewExportResponse();
    resp.PartialSuccess().SetRejectedSpans(req.Traces().SpanCount());
    return {resp, {}};
  }
};
class Metrics : public tmetricotlp::UnimplementedGRPCServer {
  tmetricotlp::ExportResult Export(const Context&, const tmetricotlp::ExportRequest& req) override {
    auto resp = tmetricotlp::NewExportResponse();
    // This counts metrics, not data points: the request built below holds metrics with only a
    // name, so a count of data points would not tell it apart from an empty one.
    resp.PartialSuccess().SetRejectedDataPoints(req.Metrics().MetricCount());
    return {resp, {}};
  }
};

// Sends one call per signal through the same registry. The batches hold 1 log record, 2 spans and
// 3 metrics, and each fake echoes its count, so a call that reached the wrong service or lost its
// message would show a different number.
TEST(GRPCServiceRegistry, RoutesEachSignalToItsService) {
  GRPCServiceRegistry reg;
  tlogotlp::RegisterGRPCServer(reg, std::make_shared<Logs>());
  ttraceotlp::RegisterGRPCServer(reg, std::make_shared<Traces>());
  tmetricotlp::RegisterGRPCServer(reg, std::make_shared<Metrics>());

  pb::logs::v1::ExportLogsServiceRequest logs;
  auto* ls = logs.add_resource_logs()->add_scope_logs();
  ls->add_log_records();
  pb::trace::v1::ExportTraceServiceRequest traces;
  auto* ts = traces.add_resource_spans()->add_scope_spans();
  for (int i = 0; i < 2; ++i) ts->add_spans()->set_name("s");
  pb::metrics::v1::ExportMetricsServiceRequest metrics;
  auto* ms = metrics.add_resource_metrics()->add_scope_metrics();
  for (int i = 0; i < 3; ++i) ms->add_metrics()->set_name("m");

  // The request goes in as serialized bytes and the answer is parsed back from bytes, so this
  // covers the handler's decoding and encoding as well as the routing.
  GRPCReply r = reg.Handle(Context::Background(), "/opentelemetry.proto.collector.logs.v1.LogsService/Export",
                           Bytes(logs.SerializeAsString()), {});
  // Fatal on failure, because the response bytes carry meaning only for code 0; the status message
  // is printed to show why the call failed.
  ASSERT_EQ(r.code, 0) << r.message;
  pb::logs::v1::ExportLogsServiceResponse lr;
  ASSERT_TRUE(lr.ParseFromArray(r.response.data(), static_cast<int>(r.response.size())));
  EXPECT_EQ(lr.partial_success().rejected_log_records(), 1);

  r = reg.Handle(Context::Background(), "/opentelemetry.proto.collector.trace.v1.TraceService/Export",
                 Bytes(traces.SerializeAsString()), {});
  ASSERT_EQ(r.code, 0) << r.message;
  pb::trace::v1::ExportTraceServiceResponse tr;
  ASSERT_TRUE(tr.ParseFromArray(r.response.data(), static_cast<int>(r.response.size())));
  EXPECT_EQ(tr.partial_success().rejected_spans(), 2);

  r = reg.Handle(Context::Background(), "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export",
                 Bytes(metrics.SerializeAsString()), {});
  ASSERT_EQ(r.code, 0) << r.message;
  pb::metrics::v1::ExportMetricsServiceResponse mr;
  ASSERT_TRUE(mr.ParseFromArray(r.response.data(), static_cast<int>(r.response.size())));
  EXPECT_EQ(mr.partial_success().rejected_data_points(), 3);

  // Pairs each full service name with the proto path that its registration must have put in
  // ServiceDesc::metadata.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"opentelemetry.proto.collector.logs.v1.LogsService", "opentelemetry/proto/collector/logs/v1/logs_service.proto"},
      {"opentelemetry.proto.collector.trace.v1.TraceService",
       "opentelemetry/proto/collector/trace/v1/trace_service.proto"},
      {"opentelemetry.proto.collector.metrics.v1.MetricsService",
       "opentelemetry/proto/collector/metrics/v1/metrics_service.proto"},
  };
  for (const auto& [svc, file] : files) {
    const ServiceDesc* d = reg.FindService(svc);
    // A missing service must stop the test here, since d is dereferenced next; the size check
    // below guards methods[0] in the same way.
    ASSERT_NE(d, nullptr) << svc;
    EXPECT_EQ(d->metadata, file);
    ASSERT_EQ(d->methods.size(), 1u);
    EXPECT_EQ(d->methods[0].method_name, "Export");
  }
}

// Covers the three ways routing can fail, then the duplicate registration. Only the logs service
// is registered, so the trace path fails at the service lookup, while "Import" finds its service
// and fails at the method scan. The last path lacks the leading slash and is refused before any
// lookup, with the whole input quoted in the message.
TEST(GRPCServiceRegistry, UnknownMethodsAreUnimplemented) {
  GRPCServiceRegistry reg;
  auto logs = std::make_shared<Logs>();
  tlogotlp::RegisterGRPCServer(reg, logs);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opentelemetry.proto.collector.logs.v1.LogsService/Import",
       "unknown method Import for service opentelemetry.proto.collector.logs.v1.LogsService"},
      {"/opentelemetry.proto.collector.trace.v1.TraceService/Export",
       "unknown service opentelemetry.proto.collector.trace.v1.TraceService"},
      {"opentelemetry.proto.collector.logs.v1.LogsService/Export",
       "malformed method name: \"opentelemetry.proto.collector.logs.v1.LogsService/Export\""},
  };
  for (const auto& [method, text] : cases) {
    // Empty message bytes and metadata are enough, because routing fails before any handler would
    // read them.
    GRPCReply r = reg.Handle(Context::Background(), method, {}, {});
    EXPECT_EQ(r.code, kCodeUnimplemented) << method;
    EXPECT_EQ(r.message, text);
  }
  // The logs service is already in the registry, so RegisterService hits its name check, which
  // comes before the insertion.
  EXPECT_THROW(tlogotlp::RegisterGRPCServer(reg, logs), MisuseError);
}

TEST(GRPCStatus, CodeOfErrors) {
  EXPECT_EQ(GRPCCodeOf(Error()), kCodeOK);
  // An error without a status anywhere in it falls back to Unknown.
  EXPECT_EQ(GRPCCodeOf(Error::New("plain")), kCodeUnknown);
  Error st = GRPCStatus(kCodeInvalidArgument, "bad");
  EXPECT_EQ(GRPCCodeOf(st), kCodeInvalidArgument);
  // Wrapping must not hide the status: the lookup goes through the wrapper and finds the inner
  // code 3.
  EXPECT_EQ(GRPCCodeOf(Errorf("wrapped: {}", st)), kCodeInvalidArgument);
  GRPCReply r = ReplyFromError(Errorf("wrapped: {}", st));
  EXPECT_EQ(r.code, kCodeInvalidArgument);
  // Code and text come from different levels: the code is that of the inner status, the message is
  // the full text of the outer error.
  EXPECT_EQ(r.message, "wrapped: bad");
}

}  // namespace
}  // namespace quarnel::tdata::otlp
