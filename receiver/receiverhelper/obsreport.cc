#include "receiver/receiverhelper/obsreport.h"

#include "consumer/consumererror/consumererror.h"
#include "receiver/receiverhelper/internal/metadata/metadata.h"

namespace quarnel::receiverhelper {

namespace {

constexpr std::string_view kGateReference =
    "https://github.com/quarnel/quarnel-agent/blob/main/docs/components/feature-gates.md";

struct SignalInfo {
  std::string_view suffix;
  std::string_view accepted_key, refused_key, failed_key;
};

constexpr std::array<SignalInfo, 4> kSignals = {{
    {"/TraceDataReceived", "accepted_spans", "refused_spans", "failed_spans"},
    {"/MetricsReceived", "accepted_metric_points", "refused_metric_points", "failed_metric_points"},
    {"/LogsReceived", "accepted_log_records", "refused_log_records", "failed_log_records"},
    {"/ProfilesReceived", "accepted_profile_samples", "refused_profile_samples", "failed_profile_samples"},
}};

using CounterInstrument = metadatagen::Instrument<telemetry::Counter<int64_t>>;
struct SignalInstruments {
  const CounterInstrument* accepted;
  const CounterInstrument* failed;
  const CounterInstrument* refused;
};

// In the order of kSignals.
constexpr std::array<SignalInstruments, 4> kInstruments = {{
    {&metadata::kReceiverAcceptedSpans, &metadata::kReceiverFailedSpans, &metadata::kReceiverRefusedSpans},
    {&metadata::kReceiverAcceptedMetricPoints, &metadata::kReceiverFailedMetricPoints,
     &metadata::kReceiverRefusedMetricPoints},
    {&metadata::kReceiverAcceptedLogRecords, &metadata::kReceiverFailedLogRecords,
     &metadata::kReceiverRefusedLogRecords},
    {&metadata::kReceiverAcceptedProfileSamples, &metadata::kReceiverFailedProfileSamples,
     &metadata::kReceiverRefusedProfileSamples},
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
  for (size_t i : kNameOrder) obs->counters_[i].accepted = kInstruments[i].accepted->Make(*meter, attrs);
  for (size_t i : kNameOrder) obs->counters_[i].failed = kInstruments[i].failed->Make(*meter, attrs);
  for (size_t i : kNameOrder) obs->counters_[i].refused = kInstruments[i].refused->Make(*meter, attrs);
  constexpr std::array<std::string_view, 3> kOutcomes = {"success", "refused", "failure"};
  for (size_t i = 0; i < kOutcomes.size(); ++i) {
    telemetry::AttributeSet with_outcome{
        {"receiver", id}, {"transport", params.transport}, {"outcome", std::string(kOutcomes[i])}};
    obs->requests_[i] = metadata::kReceiverRequests.Make(*meter, std::move(with_outcome));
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
