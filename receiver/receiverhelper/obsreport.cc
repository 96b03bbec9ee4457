#include "receiver/receiverhelper/obsreport.h"

#include "consumer/consumererror/consumererror.h"

namespace quarnel::receiverhelper {

namespace {

constexpr std::string_view kGateReference =
    "https://github.com/quarnel/quarnel-agent/blob/main/docs/components/feature-gates.md";

struct SignalInfo {
  std::string_view suffix;
  std::string_view accepted_key, refused_key, failed_key;
  std::string_view unit;
  std::string_view items;  // in descriptions
  std::string_view name;   // in instrument names
};

constexpr std::array<SignalInfo, 4> kSignals = {{
    {"/TraceDataReceived", "accepted_spans", "refused_spans", "failed_spans", "{span}", "spans", "spans"},
    {"/MetricsReceived", "accepted_metric_points", "refused_metric_points", "failed_metric_points", "{datapoint}",
     "metric points", "metric_points"},
    {"/LogsReceived", "accepted_log_records", "refused_log_records", "failed_log_records", "{record}", "log records",
     "log_records"},
    {"/ProfilesReceived", "accepted_profile_samples", "refused_profile_samples", "failed_profile_samples", "{sample}",
     "profile samples", "profile_samples"},
}};

// The operation's span, carried from the start to the end operation.
struct OpSpan {
  telemetry::Span span;
};

}  // namespace

const featuregate::Gate& NewReceiverMetricsGate() {
  static const featuregate::Gate& gate = featuregate::GlobalRegistry().MustRegister(
      "receiverhelper.newReceiverMetrics", featuregate::Stage::Alpha,
      {.description =
           "Controls whether receivers emit new metrics and span attributes to distinguish downstream errors from "
           "internal errors. This is a breaking change for the semantics of the "
           "tessark_receiver_refused_metric_points,  tessark_receiver_refused_log_records and "
           "tessark_receiver_refused_spans.",
       .reference_url = std::string(kGateReference),
       .from_version = "v0.138.0"});
  return gate;
}

Result<std::shared_ptr<ObsReport>> ObsReport::New(const ObsReportParams& params) {
  std::shared_ptr<ObsReport> obs(new ObsReport());
  const component::TelemetrySettings& set = params.receiver_settings.telemetry;
  std::string id = params.receiver_id.String();
  telemetry::AttributeSet attrs{{"receiver", id}, {"transport", params.transport}};
  auto meter = set.meter_provider->GetMeter(kScopeName);
  // Created in the order of the instrument names: accepted, failed, refused
  // for each signal in name order, then the requests.
  constexpr std::array<size_t, 4> kNameOrder = {2, 1, 3, 0};  // logs, metrics, profiles, spans
  auto counter = [&](std::string_view kind, const SignalInfo& s, std::string description) {
    return meter->Int64Counter(
        "tessark_receiver_" + std::string(kind) + "_" + std::string(s.name),
        {.description = std::move(description), .unit = std::string(s.unit), .attributes = attrs});
  };
  for (size_t i : kNameOrder) {
    obs->counters_[i].accepted = counter(
        "accepted", kSignals[i],
        "Number of " + std::string(kSignals[i].items) + " successfully pushed into the pipeline. [Alpha]");
  }
  for (size_t i : kNameOrder) {
    obs->counters_[i].failed = counter("failed", kSignals[i],
                                       "The number of " + std::string(kSignals[i].items) +
                                           " that failed to be processed by the receiver due to internal errors. "
                                           "[Alpha]");
  }
  for (size_t i : kNameOrder) {
    obs->counters_[i].refused = counter(
        "refused", kSignals[i],
        "Number of " + std::string(kSignals[i].items) + " that could not be pushed into the pipeline. [Alpha]");
  }
  constexpr std::array<std::string_view, 3> kOutcomes = {"success", "refused", "failure"};
  for (size_t i = 0; i < kOutcomes.size(); ++i) {
    telemetry::AttributeSet with_outcome{
        {"receiver", id}, {"transport", params.transport}, {"outcome", std::string(kOutcomes[i])}};
    obs->requests_[i] = meter->Int64Counter(
        "tessark_receiver_requests",
        {.description = "The number of requests performed. [Alpha]", .unit = "{request}", .attributes = with_outcome});
  }
  obs->span_name_prefix_ = "receiver/" + id;
  obs->transport_ = params.transport;
  obs->long_lived_ctx_ = params.long_lived_ctx;
  obs->tracer_ = set.tracer_provider->GetTracer(id);
  return obs;
}

Context ObsReport::StartOp(const Context& ctx, Signal signal) const {
  const SignalInfo& info = kSignals[static_cast<size_t>(signal)];
  telemetry::Span span = tracer_->Start(ctx, span_name_prefix_ + std::string(info.suffix));
  if (!transport_.empty()) span.SetAttributes({{"transport", transport_}});
  return ctx.WithValue(OpSpan{std::move(span)});
}

void ObsReport::EndOp(const Context& ctx, std::string_view format, int64_t items, const Error& err,
                      Signal signal) const {
  const SignalInfo& info = kSignals[static_cast<size_t>(signal)];
  const SignalCounters& c = counters_[static_cast<size_t>(signal)];
  bool gate = NewReceiverMetricsGate().IsEnabled();
  bool downstream = err && consumererror::IsDownstream(err);
  int64_t accepted = 0, refused = 0, failed = 0;
  if (!err) {
    accepted = items;
  } else if (gate && !downstream) {
    failed = items;
  } else {
    refused = items;
  }
  c.accepted->Add(accepted);
  c.refused->Add(refused);
  c.failed->Add(failed);
  if (gate) requests_[!err ? 0 : downstream ? 1 : 2]->Add(1);
  const OpSpan* op = ctx.Value<OpSpan>();
  if (op == nullptr) return;
  telemetry::Span span = op->span;
  if (span.IsRecording()) {
    span.SetAttributes({{"format", std::string(format)},
                        {std::string(info.accepted_key), accepted},
                        {std::string(info.refused_key), refused},
                        {std::string(info.failed_key), failed}});
    if (err) span.SetError(err.Message());
  }
  span.End();
}

}  // namespace quarnel::receiverhelper
