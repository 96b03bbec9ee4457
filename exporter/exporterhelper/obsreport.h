// The export statistics stage: one span, the in-flight count, the batch
// sizes and the sent and failed item counts of every request, over all of
// its attempts. It never changes the error of the stages below.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "component/identity.h"
#include "exporter/exporterhelper/sender.h"
#include "exporter/exporterhelper/telemetry.h"

namespace quarnel::exporterhelper {

// The class of a failure in `error.type`: "Shutdown", "Canceled",
// "Deadline_Exceeded", a gRPC code's name, or "_OTHER".
std::string DetermineErrorType(const Error& err);
// {} for no error; otherwise `error.type` and `error.permanent`.
telemetry::AttributeSet ExtractFailureAttributes(const Error& err);

class ObsReportSender final : public Sender {
 public:
  static Result<std::shared_ptr<ObsReportSender>> New(const component::ID& id,
                                                      const component::TelemetrySettings& telemetry,
                                                      std::string_view signal, SenderPtr next, bool batch_enabled,
                                                      const std::vector<telemetry::KeyValue>& extra_attrs);
  Error Send(const Context& ctx, const RequestPtr& req) override;
  // Counts the items of a request dropped before it could be sent.
  void RecordDropped(int64_t items, const Error& err);

 private:
  ObsReportSender() = default;
  std::shared_ptr<telemetry::Counter<int64_t>> FailedCounter(const Error& err);

  std::string span_name_;
  std::shared_ptr<telemetry::Tracer> tracer_;
  telemetry::AttributeSet metric_attr_;
  std::shared_ptr<telemetry::Counter<int64_t>> items_sent_;
  CounterInstrument items_failed_inst_;
  std::shared_ptr<telemetry::UpDownCounter<int64_t>> in_flight_;
  std::shared_ptr<telemetry::Histogram<int64_t>> send_size_;
  std::shared_ptr<telemetry::Histogram<int64_t>> send_size_bytes_;
  bool batch_enabled_ = false;
  SenderPtr next_;

  // The failed counter bound per failure class; failures are rare, so a
  // lock here costs the successful path nothing.
  std::mutex failed_mu_;
  std::map<std::pair<std::string, bool>, std::shared_ptr<telemetry::Counter<int64_t>>> failed_;
};

}  // namespace quarnel::exporterhelper
