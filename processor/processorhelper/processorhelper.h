// Turns one processing function per signal into a complete processor: start
// and shutdown, consumer capabilities (MutatesData true unless an option
// says otherwise), items counted in and out, the processing time measured.
// A processing function drops a batch silently by returning
// ErrSkipRemainder(), alone or wrapped: the caller sees success.
//
// Texts: "nil tracesFunc", "nil metricsFunc", "nil logsFunc" for a missing
// function; ErrSkipRemainder(): "sentinel error to skip processing data from
// the remainder of the pipeline".
// Instruments (meter "quarnel/processorhelper", attributes processor = the
// component ID, otel.signal = the signal; declared in metadata.py):
// tessark_processor_incoming_items, tessark_processor_internal_duration,
// tessark_processor_outgoing_items.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "component/component.h"
#include "component/processor/processor.h"
#include "component/settings.h"
#include "consumer/consumer.h"
#include "consumer/durable.h"
#include "consumer/tdatabatch/tdatabatch.h"
#include "internal/base/error.h"

namespace quarnel::processorhelper {

const Error& ErrSkipRemainder();

inline constexpr std::string_view kScopeName = "quarnel/processorhelper";

// Takes a batch and returns the batch to pass on, or an error.
template <class B>
using ProcessFunc = std::function<Result<B>(const Context&, B)>;

struct Options {
  component::StartFunc start{};
  component::ShutdownFunc shutdown{};
  std::optional<consumer::Capabilities> capabilities{};  // MutatesData true when unset
};

// The processor's own instruments.
class TelemetryBuilder {
 public:
  TelemetryBuilder(const component::TelemetrySettings& set, const telemetry::AttributeSet& attrs);
  std::shared_ptr<telemetry::Counter<int64_t>> processor_incoming_items;
  std::shared_ptr<telemetry::Histogram<double>> processor_internal_duration;
  std::shared_ptr<telemetry::Counter<int64_t>> processor_outgoing_items;
};

namespace internal {

template <class B>
class HelperProcessor final : public processor::Processor<B>, public consumer::DurableConsumer {
 public:
  HelperProcessor(Options opts, consumer::Capabilities caps, consumer::ConsumerPtr<B> next, ProcessFunc<B> fn,
                  std::shared_ptr<TelemetryBuilder> tb)
      : opts_(std::move(opts)), caps_(caps), next_(std::move(next)), fn_(std::move(fn)), tb_(std::move(tb)) {}

  consumer::Capabilities Capabilities() const override { return caps_; }
  // The processing function runs on the caller's task: what the next
  // consumer keeps, this one does.
  bool Durable() const override { return consumer::IsDurable(next_.get()); }
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    return opts_.start.Start(ctx, host);
  }
  Error Shutdown(const Context& ctx) override { return opts_.shutdown.Shutdown(ctx); }

  Error Consume(const Context& ctx, B batch) override {
    if (!tb_) {
      Result<B> out = fn_(ctx, std::move(batch));
      if (!out.ok()) return Is(out.error(), ErrSkipRemainder()) ? Error() : out.error();
      return next_->Consume(ctx, std::move(out).value());
    }
    auto start = std::chrono::steady_clock::now();
    int64_t incoming = consumer::BatchTraits<B>::ItemCount(batch);
    Result<B> out = fn_(ctx, std::move(batch));
    tb_->processor_internal_duration->Record(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!out.ok()) {
      tb_->processor_incoming_items->Add(incoming);
      tb_->processor_outgoing_items->Add(0);
      return Is(out.error(), ErrSkipRemainder()) ? Error() : out.error();
    }
    tb_->processor_incoming_items->Add(incoming);
    tb_->processor_outgoing_items->Add(consumer::BatchTraits<B>::ItemCount(out.value()));
    return next_->Consume(ctx, std::move(out).value());
  }

 private:
  Options opts_;
  consumer::Capabilities caps_;
  consumer::ConsumerPtr<B> next_;
  ProcessFunc<B> fn_;
  std::shared_ptr<TelemetryBuilder> tb_;  // null: nothing counted (profiles)
};

}  // namespace internal

// A processor of batch type B for the named signal ("logs", "metrics",
// "traces"); with an empty signal nothing is counted or timed.
template <class B>
Result<std::shared_ptr<processor::Processor<B>>> NewProcessor(std::string_view signal,
                                                              const component::CreateSettings& set,
                                                              consumer::ConsumerPtr<B> next, ProcessFunc<B> fn,
                                                              const Options& opts = {}) {
  if (!fn) return Error::New("nil " + std::string(signal.empty() ? "profiles" : signal) + "Func");
  std::shared_ptr<TelemetryBuilder> tb;
  if (!signal.empty()) {
    tb = std::make_shared<TelemetryBuilder>(
        set.telemetry, telemetry::AttributeSet{{"processor", set.id.String()}, {"otel.signal", std::string(signal)}});
  }
  consumer::Capabilities caps = opts.capabilities.value_or(consumer::Capabilities{.mutates_data = true});
  return std::shared_ptr<processor::Processor<B>>(
      std::make_shared<internal::HelperProcessor<B>>(opts, caps, std::move(next), std::move(fn), std::move(tb)));
}

// The per-signal constructors; the configuration is the processor's own and
// is not read here.
inline Result<std::shared_ptr<processor::Traces>> NewTraces(const Context&, const processor::Settings& set,
                                                            const component::ConfigPtr&,
                                                            consumer::ConsumerPtr<ttrace::Traces> next,
                                                            ProcessFunc<ttrace::Traces> fn, const Options& opts = {}) {
  return NewProcessor<ttrace::Traces>("traces", set, std::move(next), std::move(fn), opts);
}
inline Result<std::shared_ptr<processor::Metrics>> NewMetrics(const Context&, const processor::Settings& set,
                                                              const component::ConfigPtr&,
                                                              consumer::ConsumerPtr<tmetric::Metrics> next,
                                                              ProcessFunc<tmetric::Metrics> fn,
                                                              const Options& opts = {}) {
  return NewProcessor<tmetric::Metrics>("metrics", set, std::move(next), std::move(fn), opts);
}
inline Result<std::shared_ptr<processor::Logs>> NewLogs(const Context&, const processor::Settings& set,
                                                        const component::ConfigPtr&,
                                                        consumer::ConsumerPtr<tlog::Logs> next,
                                                        ProcessFunc<tlog::Logs> fn, const Options& opts = {}) {
  return NewProcessor<tlog::Logs>("logs", set, std::move(next), std::move(fn), opts);
}

}  // namespace quarnel::processorhelper
