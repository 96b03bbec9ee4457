/*
 * Turns a config record into a running processor: Create checks the record's type, makes the
 * instruments, then the processor, and hands processorhelper the lambdas that start it, stop it
 * and pass it batches. A wrong record or a telemetry error returns before a processor exists.
 */
#include "processor/deltatocumulativeprocessor/factory.h"

#include "cfgmap/duration.h"
#include "processor/deltatocumulativeprocessor/processor.h"
#include "processor/processorhelper/processorhelper.h"

namespace quarnel::deltatocumulativeprocessor {

const component::Type& ComponentType() {
  // Built once on the first call, even with concurrent callers, so the returned reference stays
  // valid for later use.
  static const component::Type type = component::MustNewType("delta_to_cumulative");
  return type;
}

const component::Type& DeprecatedType() {
  static const component::Type type = component::MustNewType("deltatocumulative");
  return type;
}

namespace {

Result<std::shared_ptr<processor::Metrics>> Create(const Context& ctx, const processor::Settings& set,
                                                   component::ConfigPtr cfg,
                                                   consumer::ConsumerPtr<tmetric::Metrics> next) {
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) return Error::New("configuration parsing error");
  auto tel = deltatocumulative::telemetry::Metrics::New(set.telemetry.meter_provider);
  if (!tel.ok()) return tel.error();
  auto p = std::make_shared<deltatocumulative::Processor>(c->max_stale, c->max_streams, std::move(tel).value());
  processorhelper::Options opts{
      .start = {[p](const Context&, const std::shared_ptr<component::Host>&) {
        p->Start();
        return Error();
      }},
      .shutdown = {[p](const Context&) {
        p->Shutdown();
        return Error();
      }},
      .capabilities = consumer::Capabilities{.mutates_data = true},
  };
  auto fn = [p](const Context&, tmetric::Metrics md) -> Result<tmetric::Metrics> {
    // Process works on md in place, hence mutates_data above. False means no point is left, and
    // the skip result ends the batch without calling next.
    if (!p->Process(md)) return processorhelper::ErrSkipRemainder();
    return md;
  };
  return processorhelper::NewMetrics(ctx, set, cfg, std::move(next), fn, opts);
}

}  // namespace

std::shared_ptr<processor::Factory> NewFactory() {
  auto f = processor::NewFactory(ComponentType(), {[] { return component::NewConfig(Config{}); }},
                                 {.metrics = {Create, component::StabilityLevel::Alpha}});
  f->SetDeprecatedAlias(DeprecatedType());
  return f;
}

}  // namespace quarnel::deltatocumulativeprocessor
