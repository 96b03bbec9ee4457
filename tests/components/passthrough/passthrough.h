// The passthrough processor of one signal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "component/processor/processor.h"
#include "consumer/consumererror/consumererror.h"
#include "consumer/tdatabatch/tdatabatch.h"
#include "tests/components/passthrough/config.h"

namespace quarnel::passthrough {

// Passes each batch of type B to next when it has at most max_items items;
// larger batches are refused with
//   Permanent error: batch of %d items exceeds max_items %d
// and logged at debug level ("Refused a batch over the item limit", fields
// items and max_items). Passed items are counted in
// tessark_passthrough_items. Holds no resources: Start and Shutdown do
// nothing, in any order and any number of times.
template <class B>
class Passthrough final : public processor::Processor<B> {
 public:
  Passthrough(const Config& cfg, const component::CreateSettings& set, consumer::ConsumerPtr<B> next)
      : cfg_(cfg),
        logger_(set.telemetry.logger),
        passed_(set.telemetry.meter_provider->GetMeter("quarnel/passthrough")
                    ->Int64Counter("tessark_passthrough_items",
                                   {.description = "Items passed to the next consumer.", .unit = "{items}"})),
        next_(std::move(next)) {}

  consumer::Capabilities Capabilities() const override { return {.mutates_data = cfg_.mutates_data}; }
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }

  Error Consume(const Context& ctx, B batch) override {
    int64_t n = consumer::BatchTraits<B>::ItemCount(batch);
    if (cfg_.max_items > 0 && n > cfg_.max_items) {
      logger_.Debug("Refused a batch over the item limit", {{"items", n}, {"max_items", cfg_.max_items}});
      return consumererror::NewPermanent(Errorf("batch of {} items exceeds max_items {}", n, cfg_.max_items));
    }
    passed_->Add(n);
    return next_->Consume(ctx, std::move(batch));
  }

 private:
  Config cfg_;
  Logger logger_;
  std::shared_ptr<telemetry::Counter<int64_t>> passed_;
  consumer::ConsumerPtr<B> next_;
};

}  // namespace quarnel::passthrough
