// The self-telemetry of every hand-over of data from a receiver to its
// pipeline: one span per operation and counters of accepted, refused and
// failed items per signal, with the attributes receiver (the receiver's ID)
// and transport. Per hand-over:
//
//   Context op = obs.StartLogsOp(ctx);
//   Error err = next->ConsumeLogs(op, logs);
//   obs.EndLogsOp(op, "protobuf", n, err);   // never fails, never changes err
//
// Spans: "receiver/<id>/TraceDataReceived", ".../MetricsReceived",
// ".../LogsReceived", ".../ProfilesReceived" (tracer named by the ID).
// Counters (meter "quarnel/receiverhelper", declared in metadata.py): tessark_receiver_{accepted,
// failed,refused}_{log_records,metric_points,profile_samples,spans} and
// tessark_receiver_requests. With the gate receiverhelper.newReceiverMetrics
// off every item of a failed hand-over counts as refused; with it on only
// items of a downstream error do, the others count as failed, and each
// operation adds one request with its outcome ("success", "refused",
// "failure").
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "component/component.h"
#include "component/identity.h"
#include "component/settings.h"
#include "featuregate/registry.h"

namespace quarnel::receiverhelper {

inline constexpr std::string_view kScopeName = "quarnel/receiverhelper";

// receiverhelper.newReceiverMetrics; registers on first call.
const featuregate::Gate& NewReceiverMetricsGate();

struct ObsReportParams {
  component::ID receiver_id{};
  std::string transport{};
  // The context given to the start operations outlives one hand-over.
  bool long_lived_ctx = false;
  component::CreateSettings receiver_settings{};
};

enum class Signal { Traces, Metrics, Logs, Profiles };

class ObsReport {
 public:
  static Result<std::shared_ptr<ObsReport>> New(const ObsReportParams& params);

  Context StartTracesOp(const Context& ctx) const { return StartOp(ctx, Signal::Traces); }
  Context StartMetricsOp(const Context& ctx) const { return StartOp(ctx, Signal::Metrics); }
  Context StartLogsOp(const Context& ctx) const { return StartOp(ctx, Signal::Logs); }
  Context StartProfilesOp(const Context& ctx) const { return StartOp(ctx, Signal::Profiles); }

  void EndTracesOp(const Context& ctx, std::string_view format, int64_t items, const Error& err) const {
    EndOp(ctx, format, items, err, Signal::Traces);
  }
  void EndMetricsOp(const Context& ctx, std::string_view format, int64_t items, const Error& err) const {
    EndOp(ctx, format, items, err, Signal::Metrics);
  }
  void EndLogsOp(const Context& ctx, std::string_view format, int64_t items, const Error& err) const {
    EndOp(ctx, format, items, err, Signal::Logs);
  }
  void EndProfilesOp(const Context& ctx, std::string_view format, int64_t items, const Error& err) const {
    EndOp(ctx, format, items, err, Signal::Profiles);
  }

  Context StartOp(const Context& ctx, Signal signal) const;
  void EndOp(const Context& ctx, std::string_view format, int64_t items, const Error& err, Signal signal) const;

 private:
  struct SignalCounters {
    std::shared_ptr<telemetry::Counter<int64_t>> accepted, refused, failed;
  };
  ObsReport() = default;

  std::string span_name_prefix_;
  std::string transport_;
  bool long_lived_ctx_ = false;
  std::shared_ptr<telemetry::Tracer> tracer_;
  std::array<SignalCounters, 4> counters_{};
  // tessark_receiver_requests per outcome: success, refused, failure.
  std::array<std::shared_ptr<telemetry::Counter<int64_t>>, 3> requests_{};
};

}  // namespace quarnel::receiverhelper
