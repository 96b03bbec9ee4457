// The receiver instance: one per configuration, serving the one signal of
// the pipeline that created it. Each event from the handler is decoded (raw
// bytes, an encoding extension, or the Azure translators) and handed to the
// next consumer; the observability report counts one item per event.
#pragma once

#include <functional>
#include <memory>

#include "component/component.h"
#include "component/settings.h"
#include "consumer/consumer.h"
#include "receiver/azureeventhubreceiver/config.h"
#include "receiver/azureeventhubreceiver/handler.h"
#include "receiver/receiverhelper/obsreport.h"
#include "tdata/tlog/logs.h"
#include "tdata/tmetric/metrics.h"
#include "tdata/ttrace/traces.h"

namespace quarnel::azureeventhubreceiver {

enum class Signal { Logs, Metrics, Traces };
std::string_view SignalName(Signal s);

// One log record per event: the body's bytes, the enqueued time, the
// application properties as attributes.
Result<tlog::Logs> RawLogs(const Event& event);

class EventHubReceiver final : public component::Component, public DataConsumer {
 public:
  // The decoder of the signal is chosen here unless an encoding extension is
  // configured ("raw format not supported for Metrics" ...).
  static Result<std::shared_ptr<EventHubReceiver>> New(Signal signal, const Config& cfg,
                                                       const component::CreateSettings& set, HubClientFactory hubs,
                                                       HandlerTimings timings = {});
  ~EventHubReceiver() override;

  Signal ServedSignal() const { return signal_; }
  void SetNextLogs(consumer::ConsumerPtr<tlog::Logs> next) { next_logs_ = std::move(next); }
  void SetNextMetrics(consumer::ConsumerPtr<tmetric::Metrics> next) { next_metrics_ = std::move(next); }
  void SetNextTraces(consumer::ConsumerPtr<ttrace::Traces> next) { next_traces_ = std::move(next); }

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  Error Shutdown(const Context& ctx) override;
  Error Consume(const Context& ctx, const Event& event) override;

 private:
  EventHubReceiver(Signal signal, const Config& cfg, const component::CreateSettings& set);
  Error SetEncodingUnmarshaler(const std::shared_ptr<component::Host>& host);

  Signal signal_;
  std::optional<component::ID> encoding_;
  Logger logger_;
  std::function<Result<tlog::Logs>(const Event&)> logs_decoder_;
  std::function<Result<tmetric::Metrics>(const Event&)> metrics_decoder_;
  std::function<Result<ttrace::Traces>(const Event&)> traces_decoder_;
  consumer::ConsumerPtr<tlog::Logs> next_logs_;
  consumer::ConsumerPtr<tmetric::Metrics> next_metrics_;
  consumer::ConsumerPtr<ttrace::Traces> next_traces_;
  std::shared_ptr<receiverhelper::ObsReport> obs_;
  std::unique_ptr<Handler> handler_;
};

}  // namespace quarnel::azureeventhubreceiver
