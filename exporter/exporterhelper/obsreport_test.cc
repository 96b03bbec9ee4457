/*
 * Checks the statistics stage against recording meter and tracer providers, which keep what was
 * reported so that the tests can look series up by name and exact attributes. A fixture puts the
 * stage over a fake next sender whose answer each test chooses. The later tests need no sender:
 * one goes through the classes of errors, the other binds the instruments directly and compares
 * their names, units, descriptions and bucket bounds.
 */
#include "exporter/exporterhelper/obsreport.h"

#include <gtest/gtest.h>

#include "consumer/consumererror/consumererror.h"
#include "exporter/exporterhelper/batchrequest.h"
#include "internal/grpc/status.h"
#include "tests/telemetrytest/recording.h"

namespace quarnel::exporterhelper {
namespace {

using telemetry::AttributeSet;

// Puts all n records under one resource and one scope, so the request's item count is expected to
// be n.
tlog::Logs LogsToReport(int n) {
  tlog::Logs logs = tlog::NewLogs();
  auto records = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  for (int i = 0; i < n; ++i) records.AppendEmpty().Body().SetStr("r");
  return logs;
}

// The providers are shared with the sender under test, so a test reads from meters and tracers
// what Send recorded.
struct ObsReportFixture {
  std::shared_ptr<telemetry::RecordingMeterProvider> meters = std::make_shared<telemetry::RecordingMeterProvider>();
  std::shared_ptr<telemetry::RecordingTracerProvider> tracers = std::make_shared<telemetry::RecordingTracerProvider>();
  // Empty by default, which means success. The fake sender reads it at each call, so a test may
  // set it before or after Make.
  Error next_err;

  std::shared_ptr<ObsReportSender> Make(std::string_view signal, bool batch,
                                        std::vector<telemetry::KeyValue> extra = {}) {
    component::TelemetrySettings set;
    set.meter_provider = meters;
    set.tracer_provider = tracers;
    // The push function captures this, so the fixture must outlive the sender. The tests declare f
    // before s, and locals are destroyed in reverse order.
    auto s = ObsReportSender::New(component::MustNewIDWithName("otlp_http", "a"), set, signal,
                                  NewPushSender([this](const Context&, const RequestPtr&) { return next_err; }), batch,
                                  extra);
    EXPECT_TRUE(s.ok());
    return s.value();
  }
};

// The ID's type and name are joined with a slash, and the same text appears in the span's name.
// Lookups need the complete set: a series with one more attribute is a different one.
const AttributeSet kExporter = {{"exporter", std::string("otlp_http/a")}};
const AttributeSet kInFlight = {{"exporter", std::string("otlp_http/a")}, {"data_type", std::string("logs")}};

// One failed request of 100 records must give 0 sent and 100 failed, in the counters and in the
// span alike.
TEST(ObsReportSenderTest, FailedExportCountsEveryItemAsFailed) {
  ObsReportFixture f;
  f.next_err = Error::New("refused");
  auto s = f.Make("logs", false);
  Error err = s->Send(Context::Background(), NewLogsRequest(LogsToReport(100)));
  EXPECT_EQ(err, f.next_err);  // returned unchanged
  EXPECT_EQ(f.meters->Sum("tessark_exporter_sent_log_records", kExporter), 0);
  // The failed series carries the exporter's attributes plus the two from the error. A plain error
  // matches no named class and is not permanent.
  const AttributeSet failed = {
      {"exporter", std::string("otlp_http/a")}, {"error.type", std::string("_OTHER")}, {"error.permanent", false}};
  EXPECT_EQ(f.meters->Sum("tessark_exporter_send_failed_log_records", failed), 100);
  auto spans = f.tracers->Spans();
  ASSERT_EQ(spans.size(), 1u);
  // Built as "exporter/", the ID "otlp_http/a", a slash and the signal.
  EXPECT_EQ(spans[0].name, "exporter/otlp_http/a/logs");
  EXPECT_EQ(spans[0].tracer, kScopeName);
  EXPECT_EQ(*spans[0].Attr("items.sent"), telemetry::Value(int64_t{0}));
  EXPECT_EQ(*spans[0].Attr("items.failed"), telemetry::Value(int64_t{100}));
  EXPECT_TRUE(spans[0].has_error);
  EXPECT_EQ(spans[0].error, "refused");
  EXPECT_TRUE(spans[0].ended);
  // The count must come back to zero after a failure too, or failed requests would look as if they
  // were still being sent.
  EXPECT_EQ(f.meters->Sum("tessark_exporter_in_flight_requests", kInFlight), 0);
}

// Two requests of 7 and 3 records add up in one series, since both go through the counter bound in
// New.
TEST(ObsReportSenderTest, SuccessCountsSentItemsAndOnlyTheSignalsForms) {
  ObsReportFixture f;
  auto s = f.Make("logs", false);
  EXPECT_FALSE(s->Send(Context::Background(), NewLogsRequest(LogsToReport(7))));
  EXPECT_FALSE(s->Send(Context::Background(), NewLogsRequest(LogsToReport(3))));
  EXPECT_EQ(f.meters->Sum("tessark_exporter_sent_log_records", kExporter), 10);
  for (const char* other : {"tessark_exporter_sent_spans", "tessark_exporter_sent_metric_points",
                            "tessark_exporter_sent_profile_samples"}) {
    // For "logs" New binds only the log record counter, so the other signals have no series at
    // all, not even one at zero.
    EXPECT_EQ(f.meters->Find(other, kExporter), nullptr) << other;
  }
  EXPECT_FALSE(f.tracers->Spans()[0].has_error);
  // The in-flight count went up and down once per request.
  const auto* in_flight = f.meters->Find("tessark_exporter_in_flight_requests", kInFlight);
  ASSERT_NE(in_flight, nullptr);
  EXPECT_EQ(in_flight->sum, 0);
  // Counts the calls to Add, not the requests: two requests with one +1 and one -1 each make 4,
  // while the sum is 0.
  EXPECT_EQ(in_flight->count, 4);
}

// An error with no items still reaches the caller, but there is nothing to count as failed.
TEST(ObsReportSenderTest, FailedEmptyRequestAddsNothingToTheFailedCounter) {
  ObsReportFixture f;
  f.next_err = Error::New("refused");
  auto s = f.Make("logs", false);
  EXPECT_TRUE(s->Send(Context::Background(), NewLogsRequest(tlog::NewLogs())));
  // The failed counter is bound inside FailedCounter, which Send skips at zero items, so its name
  // must not show up.
  for (const auto& name : f.meters->Names()) EXPECT_NE(name, "tessark_exporter_send_failed_log_records");
  // Send adds to the sent counter whatever the outcome, so one call is recorded even though it
  // added 0.
  EXPECT_EQ(f.meters->Find("tessark_exporter_sent_log_records", kExporter)->count, 1);
}

TEST(ObsReportSenderTest, SendSizesOnlyWithBatching) {
  for (bool batch : {false, true}) {
    // A new fixture for each pass, so that the second starts with empty meters.
    ObsReportFixture f;
    auto s = f.Make("logs", batch);
    tlog::Logs logs = LogsToReport(5);
    // The expected size is worked out separately with the protobuf marshaler; the request's own
    // BytesSize must agree with it.
    const int64_t bytes = tlog::ProtoMarshaler().LogsSize(logs);
    EXPECT_FALSE(s->Send(Context::Background(), NewLogsRequest(logs)));
    const auto* items = f.meters->Find("tessark_exporter_queue_batch_send_size", kExporter);
    const auto* by = f.meters->Find("tessark_exporter_queue_batch_send_size_bytes", kExporter);
    // Both histograms exist without batching as well, because New binds them in either case; only
    // the recording depends on the flag.
    ASSERT_NE(items, nullptr);
    ASSERT_NE(by, nullptr);
    EXPECT_EQ(items->count, batch ? 1 : 0);
    EXPECT_EQ(items->sum, batch ? 5 : 0);
    EXPECT_EQ(by->sum, batch ? bytes : 0);
  }
}

// The tenant attribute must appear on the sent and failed counters. The in-flight series is looked
// up without it, with the data type instead.
TEST(ObsReportSenderTest, ExtraAttributesReachTheCountersButNotTheInFlightCount) {
  ObsReportFixture f;
  // Two layers at once: the permanent wrapper sets error.permanent to true, and the gRPC status
  // inside still gives the error type.
  f.next_err = consumererror::NewPermanent(grpc::StatusErrorOf(grpc::Code::Unavailable, "down"));
  auto s = f.Make("traces", false, {{"tenant", std::string("t1")}});
  ttrace::Traces td = ttrace::NewTraces();
  // A single empty span, which is the one item the failed counter must show.
  td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty();
  EXPECT_TRUE(s->Send(Context::Background(), NewTracesRequest(td)));
  const AttributeSet failed = {{"exporter", std::string("otlp_http/a")},
                               {"tenant", std::string("t1")},
                               {"error.type", std::string("Unavailable")},
                               {"error.permanent", true}};
  EXPECT_EQ(f.meters->Sum("tessark_exporter_send_failed_spans", failed), 1);
  EXPECT_EQ(f.meters->Sum("tessark_exporter_sent_spans",
                          {{"exporter", std::string("otlp_http/a")}, {"tenant", std::string("t1")}}),
            0);
  EXPECT_EQ(f.meters->Sum("tessark_exporter_in_flight_requests",
                          {{"exporter", std::string("otlp_http/a")}, {"data_type", std::string("traces")}}),
            0);
}

TEST(DetermineErrorTypeTest, FirstMatchingClassWins) {
  const Error grpc_unavailable = grpc::StatusErrorOf(grpc::Code::Unavailable, "down");
  struct Case {
    std::string name;
    Error err;
    std::string want;
  };
  // The first row matches two classes and shows that shutdown is tested before the gRPC code. The
  // cancellation row wraps its cause in a message, so the match must look through the wrapping.
  // Code 42 lies past the 17 names in the table and is printed as a number. In the last but one
  // row only the text speaks of cancellation, and text does not count.
  const std::vector<Case> cases = {
      {"shutdown over a gRPC error", NewShutdownErr(grpc_unavailable), "Shutdown"},
      {"cancellation", Errorf("export: {}", Context::Canceled()), "Canceled"},
      {"deadline", Context::DeadlineExceeded(), "Deadline_Exceeded"},
      {"gRPC code inside a permanent error", consumererror::NewPermanent(grpc_unavailable), "Unavailable"},
      {"gRPC code outside the list", Error::Make<grpc::StatusError>(42, "odd"), "Code(42)"},
      {"gRPC canceled code", grpc::StatusErrorOf(grpc::Code::Canceled, "x"), "Canceled"},
      {"retry's cancellation ending is classed by the last attempt",
       Errorf("request is cancelled or timed out: {}", Error::New("plain")), "_OTHER"},
      {"plain error", Error::New("x"), "_OTHER"},
  };
  for (const Case& c : cases) EXPECT_EQ(DetermineErrorType(c.err), c.want) << c.name;
  // Without an error there are no attributes, rather than a type of "_OTHER".
  EXPECT_TRUE(ExtractFailureAttributes(Error()).empty());
  EXPECT_EQ(ExtractFailureAttributes(consumererror::NewPermanent(Error::New("x"))),
            AttributeSet({{"error.type", std::string("_OTHER")}, {"error.permanent", true}}));
}

// Names, units and descriptions are what users of the metrics see, so they are compared as exact
// text; a reworded description fails here.
TEST(TelemetryBuilderTest, InstrumentsCarryTheirNamesUnitsAndDescriptions) {
  auto meters = std::make_shared<telemetry::RecordingMeterProvider>();
  component::TelemetrySettings set;
  set.meter_provider = meters;
  auto tb = TelemetryBuilder::New(set);
  ASSERT_TRUE(tb.ok());
  const TelemetryBuilder& b = *tb.value();
  struct Case {
    std::function<void()> bind;
    std::string name;
    std::string unit;
    std::string description;
  };
  // Starts and ends with a space, as it is placed between the signal's noun and the stability
  // mark: "Number of spans", this text, "[Alpha]".
  const std::string failed_tail =
      " in failed attempts to send to destination. At detailed telemetry level, includes attributes: error.type "
      "(semantic convention), error.permanent. ";
  const std::vector<Case> cases = {
      {[&] { b.exporter_enqueue_failed_log_records.Bind({}); }, "tessark_exporter_enqueue_failed_log_records",
       "{record}", "Number of log records failed to be added to the sending queue. [Alpha]"},
      {[&] { b.exporter_enqueue_failed_metric_points.Bind({}); }, "tessark_exporter_enqueue_failed_metric_points",
       "{datapoint}", "Number of metric points failed to be added to the sending queue. [Alpha]"},
      {[&] { b.exporter_enqueue_failed_profile_samples.Bind({}); }, "tessark_exporter_enqueue_failed_profile_samples",
       "{sample}", "Number of profile samples failed to be added to the sending queue. [Development]"},
      {[&] { b.exporter_enqueue_failed_spans.Bind({}); }, "tessark_exporter_enqueue_failed_spans", "{span}",
       "Number of spans failed to be added to the sending queue. [Alpha]"},
      {[&] { b.exporter_enqueue_size.Bind({}); }, "tessark_exporter_enqueue_size", "{unit}",
       "Number of units in the request added to the sending queue. Only available on detailed level. "
       "[Development]"},
      {[&] { b.exporter_enqueue_size_bytes.Bind({}); }, "tessark_exporter_enqueue_size_bytes", "By",
       "Number of bytes in the request added to the sending queue. Only available on detailed level. "
       "[Development]"},
      {[&] { b.exporter_in_flight_requests.Bind({}); }, "tessark_exporter_in_flight_requests", "{request}",
       "Number of export requests currently in-flight (including retry backoff). [Development]"},
      {[&] { b.exporter_queue_batch_send_size.Bind({}); }, "tessark_exporter_queue_batch_send_size", "{unit}",
       "Number of units in the batch. Only recorded when batching is enabled. Only available on detailed level. "
       "[Development]"},
      {[&] { b.exporter_queue_batch_send_size_bytes.Bind({}); }, "tessark_exporter_queue_batch_send_size_bytes", "By",
       "Number of bytes in batch that was sent. Only recorded when batching is enabled. Only available on detailed "
       "level. [Development]"},
      {[&] { b.exporter_send_failed_log_records.Bind({}); }, "tessark_exporter_send_failed_log_records", "{record}",
       "Number of log records" + failed_tail + "[Alpha]"},
      {[&] { b.exporter_send_failed_metric_points.Bind({}); }, "tessark_exporter_send_failed_metric_points",
       "{datapoint}", "Number of metric points" + failed_tail + "[Alpha]"},
      {[&] { b.exporter_send_failed_profile_samples.Bind({}); }, "tessark_exporter_send_failed_profile_samples",
       "{sample}", "Number of profile samples" + failed_tail + "[Development]"},
      {[&] { b.exporter_send_failed_spans.Bind({}); }, "tessark_exporter_send_failed_spans", "{span}",
       "Number of spans" + failed_tail + "[Alpha]"},
      {[&] { b.exporter_sent_log_records.Bind({}); }, "tessark_exporter_sent_log_records", "{record}",
       "Number of log record successfully sent to destination. [Alpha]"},
      {[&] { b.exporter_sent_metric_points.Bind({}); }, "tessark_exporter_sent_metric_points", "{datapoint}",
       "Number of metric points successfully sent to destination. [Alpha]"},
      {[&] { b.exporter_sent_profile_samples.Bind({}); }, "tessark_exporter_sent_profile_samples", "{sample}",
       "Number of profile samples successfully sent to destination. [Development]"},
      {[&] { b.exporter_sent_spans.Bind({}); }, "tessark_exporter_sent_spans", "{span}",
       "Number of spans successfully sent to destination. [Alpha]"},
  };
  for (const Case& c : cases) {
    // Binding comes first because it creates the series; the empty attribute set is the one Find
    // then asks for.
    c.bind();
    const auto* s = meters->Find(c.name, {});
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->meter, kScopeName) << c.name;
    EXPECT_EQ(s->unit, c.unit) << c.name;
    EXPECT_EQ(s->description, c.description) << c.name;
  }
  // The size histograms with their bucket boundaries: items, and the powers
  // of two of bytes from 128 to 16777216.
  for (const char* name : {"tessark_exporter_enqueue_size", "tessark_exporter_queue_batch_send_size"}) {
    // Relies on the loop above having bound these histograms on the same provider.
    const auto* s = meters->Find(name, {});
    ASSERT_NE(s, nullptr) << name;
    // Of the 22 bounds only the number and the two ends are checked, not the steps between.
    ASSERT_EQ(s->bounds.size(), 22u) << name;
    EXPECT_EQ(s->bounds.front(), 10) << name;
    EXPECT_EQ(s->bounds.back(), 100000) << name;
  }
  for (const char* name : {"tessark_exporter_enqueue_size_bytes", "tessark_exporter_queue_batch_send_size_bytes"}) {
    const auto* s = meters->Find(name, {});
    ASSERT_NE(s, nullptr) << name;
    ASSERT_EQ(s->bounds.size(), 18u) << name;
    // Each bound doubles the one before: i = 0 gives 128, and i = 17, the last, gives 128 * 131072
    // = 16777216. The shift is done in 64 bits and then turned into a double to match the stored
    // bounds.
    for (size_t i = 0; i < s->bounds.size(); ++i)
      EXPECT_EQ(s->bounds[i], static_cast<double>(int64_t{128} << i)) << name;
  }
}

}  // namespace
}  // namespace quarnel::exporterhelper
