#include "receiver/receiverhelper/obsreport.h"

#include <gtest/gtest.h>

#include "consumer/consumererror/consumererror.h"
#include "featuregate/testing/gate.h"
#include "tests/telemetrytest/recording.h"

namespace quarnel::receiverhelper {
namespace {

using telemetry::AttributeSet;

struct Env {
  explicit Env(std::string transport = "grpc", component::ID id = component::MustNewID("otlp")) {
    params.receiver_id = id;
    params.transport = std::move(transport);
    params.receiver_settings.id = id;
    params.receiver_settings.telemetry.meter_provider = meters;
    params.receiver_settings.telemetry.tracer_provider = tracers;
    obs = ObsReport::New(params).value();
  }
  AttributeSet Attrs(std::string outcome = "") const {
    std::vector<telemetry::KeyValue> kvs = {{"receiver", params.receiver_id.String()}, {"transport", params.transport}};
    if (!outcome.empty()) kvs.push_back({"outcome", outcome});
    return AttributeSet(kvs);
  }
  std::shared_ptr<telemetry::RecordingMeterProvider> meters = std::make_shared<telemetry::RecordingMeterProvider>();
  std::shared_ptr<telemetry::RecordingTracerProvider> tracers = std::make_shared<telemetry::RecordingTracerProvider>();
  ObsReportParams params;
  std::shared_ptr<ObsReport> obs;
};

TEST(ObsReportTest, ClassifiesItemsByErrorAndGate) {
  const Error internal = Error::New("decode failed");
  const Error downstream = consumererror::NewDownstream(Error::New("queue full"));
  struct Case {
    std::string name;
    bool gate;
    Error err;
    int64_t items;
    double accepted, refused, failed;
    std::string outcome;  // empty: no request counted
  };
  const std::vector<Case> cases = {
      {"success, gate off", false, {}, 5, 5, 0, 0, ""},
      {"success, gate on", true, {}, 5, 5, 0, 0, "success"},
      {"internal error, gate off", false, internal, 5, 0, 5, 0, ""},
      {"downstream error, gate off", false, downstream, 5, 0, 5, 0, ""},
      {"downstream error, gate on", true, downstream, 5, 0, 5, 0, "refused"},
      {"wrapped downstream error, gate on", true, Errorf("export: {}", downstream), 5, 0, 5, 0, "refused"},
      {"internal error, gate on", true, internal, 5, 0, 0, 5, "failure"},
      {"error over no items, gate on", true, internal, 0, 0, 0, 0, "failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    featuregate::testing::ScopedGate gate(NewReceiverMetricsGate(), c.gate);
    Env env;
    Context op = env.obs->StartMetricsOp(Context::Background());
    env.obs->EndMetricsOp(op, "protobuf", c.items, c.err);
    EXPECT_EQ(env.meters->Sum("tessark_receiver_accepted_metric_points", env.Attrs()), c.accepted);
    EXPECT_EQ(env.meters->Sum("tessark_receiver_refused_metric_points", env.Attrs()), c.refused);
    EXPECT_EQ(env.meters->Sum("tessark_receiver_failed_metric_points", env.Attrs()), c.failed);
    for (const char* outcome : {"success", "refused", "failure"}) {
      EXPECT_EQ(env.meters->Sum("tessark_receiver_requests", env.Attrs(outcome)), outcome == c.outcome ? 1 : 0)
          << outcome;
    }
    // Every addition is made, zeros included.
    EXPECT_EQ(env.meters->Find("tessark_receiver_failed_metric_points", env.Attrs())->count, 1);
    auto spans = env.tracers->Spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].name, "receiver/otlp/MetricsReceived");
    EXPECT_TRUE(spans[0].ended);
    EXPECT_EQ(spans[0].has_error, static_cast<bool>(c.err));
    if (c.err) {
      EXPECT_EQ(spans[0].error, c.err.Message());
    }
    EXPECT_EQ(std::get<int64_t>(*spans[0].Attr("accepted_metric_points")), static_cast<int64_t>(c.accepted));
    EXPECT_EQ(std::get<int64_t>(*spans[0].Attr("refused_metric_points")), static_cast<int64_t>(c.refused));
    EXPECT_EQ(std::get<int64_t>(*spans[0].Attr("failed_metric_points")), static_cast<int64_t>(c.failed));
    EXPECT_EQ(std::get<std::string>(*spans[0].Attr("format")), "protobuf");
    EXPECT_EQ(std::get<std::string>(*spans[0].Attr("transport")), "grpc");
  }
}

TEST(ObsReportTest, SpanNamesAndAttributesPerSignal) {
  Env env("", component::MustNewIDWithName("otlp", "2"));
  struct Case {
    Context (ObsReport::*start)(const Context&) const;
    void (ObsReport::*end)(const Context&, std::string_view, int64_t, const Error&) const;
    std::string span;
    std::string counter;
    std::string span_key;
  };
  const std::vector<Case> cases = {
      {&ObsReport::StartTracesOp, &ObsReport::EndTracesOp, "receiver/otlp/2/TraceDataReceived",
       "tessark_receiver_accepted_spans", "accepted_spans"},
      {&ObsReport::StartMetricsOp, &ObsReport::EndMetricsOp, "receiver/otlp/2/MetricsReceived",
       "tessark_receiver_accepted_metric_points", "accepted_metric_points"},
      {&ObsReport::StartLogsOp, &ObsReport::EndLogsOp, "receiver/otlp/2/LogsReceived",
       "tessark_receiver_accepted_log_records", "accepted_log_records"},
      {&ObsReport::StartProfilesOp, &ObsReport::EndProfilesOp, "receiver/otlp/2/ProfilesReceived",
       "tessark_receiver_accepted_profile_samples", "accepted_profile_samples"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Context op = ((*env.obs).*c.start)(Context::Background());
    ((*env.obs).*c.end)(op, "", 3, Error());
    auto spans = env.tracers->Spans();
    ASSERT_EQ(spans.size(), i + 1);
    EXPECT_EQ(spans[i].name, c.span);
    EXPECT_EQ(spans[i].tracer, "otlp/2");
    EXPECT_EQ(spans[i].Attr("transport"), nullptr);  // empty transport: no span attribute
    EXPECT_EQ(std::get<int64_t>(*spans[i].Attr(c.span_key)), 3);
    EXPECT_EQ(
        env.meters->Sum(c.counter, AttributeSet{{"receiver", std::string("otlp/2")}, {"transport", std::string("")}}),
        3)
        << c.counter;
  }
}

TEST(ObsReportTest, InstrumentsAsDeclared) {
  Env env;
  std::vector<std::string> names = env.meters->Names();
  EXPECT_EQ(names, (std::vector<std::string>{
                       "tessark_receiver_accepted_log_records", "tessark_receiver_accepted_metric_points",
                       "tessark_receiver_accepted_profile_samples", "tessark_receiver_accepted_spans",
                       "tessark_receiver_failed_log_records", "tessark_receiver_failed_metric_points",
                       "tessark_receiver_failed_profile_samples", "tessark_receiver_failed_spans",
                       "tessark_receiver_refused_log_records", "tessark_receiver_refused_metric_points",
                       "tessark_receiver_refused_profile_samples", "tessark_receiver_refused_spans",
                       "tessark_receiver_requests"}));
  struct Case {
    std::string name, description, unit;
  };
  const std::vector<Case> cases = {
      {"tessark_receiver_accepted_profile_samples",
       "Number of profile samples successfully pushed into the pipeline. [Alpha]", "{sample}"},
      {"tessark_receiver_failed_log_records",
       "The number of log records that failed to be processed by the receiver due to internal errors. [Alpha]",
       "{record}"},
      {"tessark_receiver_refused_metric_points",
       "Number of metric points that could not be pushed into the pipeline. [Alpha]", "{datapoint}"},
      {"tessark_receiver_accepted_spans", "Number of spans successfully pushed into the pipeline. [Alpha]", "{span}"},
  };
  for (const Case& c : cases) {
    const auto* s = env.meters->Find(c.name, env.Attrs());
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->description, c.description);
    EXPECT_EQ(s->unit, c.unit);
    EXPECT_EQ(s->meter, "quarnel/receiverhelper");
  }
  const auto* requests = env.meters->Find("tessark_receiver_requests", env.Attrs("success"));
  ASSERT_NE(requests, nullptr);
  EXPECT_EQ(requests->description, "The number of requests performed. [Alpha]");
  EXPECT_EQ(requests->unit, "{request}");
}

TEST(ObsReportTest, EndWithoutStartedSpanStillCounts) {
  featuregate::testing::ScopedGate gate(NewReceiverMetricsGate(), true);
  Env env;
  env.obs->EndLogsOp(Context::Background(), "", 4, Error::New("boom"));
  EXPECT_EQ(env.meters->Sum("tessark_receiver_failed_log_records", env.Attrs()), 4);
  EXPECT_EQ(env.meters->Sum("tessark_receiver_requests", env.Attrs("failure")), 1);
  EXPECT_TRUE(env.tracers->Spans().empty());
}

TEST(ObsReportTest, GateIsRegisteredAsAlpha) {
  const featuregate::Gate& gate = NewReceiverMetricsGate();
  EXPECT_EQ(&gate, &NewReceiverMetricsGate());
  EXPECT_FALSE(gate.IsEnabled());
  EXPECT_EQ(gate.Description(),
            "Controls whether receivers emit new metrics and span attributes to distinguish downstream errors from "
            "internal errors. This is a breaking change for the semantics of the "
            "tessark_receiver_refused_metric_points,  tessark_receiver_refused_log_records and "
            "tessark_receiver_refused_spans.");
  EXPECT_EQ(gate.FromVersion(), "v0.138.0");
}

}  // namespace
}  // namespace quarnel::receiverhelper
