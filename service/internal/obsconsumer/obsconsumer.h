// Observed consumers: count the items (and, when the size counter is
// enabled, the encoded size) of every batch passing an edge of the pipeline
// graph, labelled with the outcome ("success", "failure", "refused"), mark a
// failure of the wrapped consumer as a downstream error, and write a debug
// line for every failed call. With telemetry.newPipelineTelemetry off the
// constructors return the consumer they were given.
//
// Items come from BatchTraits<B>::ItemCount; the size from
// BatchTraits<B>::ProtoSize(b) when the traits offer it (otherwise the size
// counter is never updated).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "component/internal/telemetry.h"
#include "consumer/consumer.h"
#include "consumer/consumererror/consumererror.h"
#include "consumer/durable.h"
#include "service/internal/metadata/metadata.h"

namespace quarnel::service::obsconsumer {

inline constexpr std::string_view kOutcomeKey = "tessark.component.outcome";

struct Settings {
  metadata::CounterInstrument item_counter;
  metadata::CounterInstrument size_counter;
  Logger logger;
};

struct Options {
  // Added to every measurement and to the wrapper's log lines.
  std::vector<telemetry::KeyValue> static_data_point_attributes;
};

template <typename B>
constexpr std::string_view ErrorMessage() {
  if constexpr (std::is_same_v<B, tlog::Logs>) return "Logs pipeline component had an error";
  else if constexpr (std::is_same_v<B, tmetric::Metrics>) return "Metrics pipeline component had an error";
  else if constexpr (std::is_same_v<B, ttrace::Traces>) return "Traces pipeline component had an error";
  else return "Profiles pipeline component had an error";
}

template <consumer::Batch B>
class Obs final : public consumer::Consumer<B>, public consumer::DurableConsumer {
 public:
  Obs(consumer::ConsumerPtr<B> next, const Settings& set, const Options& opts) : next_(std::move(next)) {
    Fields fields;
    for (const auto& kv : opts.static_data_point_attributes) {
      fields.push_back(component::ToLoggerFields({kv}).front());
    }
    logger_ = set.logger.With(std::move(fields));
    const char* outcomes[] = {"success", "failure", "refused"};
    for (int i = 0; i < 3; ++i) {
      std::vector<telemetry::KeyValue> attrs = {{std::string(kOutcomeKey), std::string(outcomes[i])}};
      attrs.insert(attrs.end(), opts.static_data_point_attributes.begin(), opts.static_data_point_attributes.end());
      telemetry::AttributeSet set_attrs(std::move(attrs));
      items_[i] = set.item_counter.Bind(set_attrs);
      sizes_[i] = set.size_counter.Bind(set_attrs);
    }
  }

  consumer::Capabilities Capabilities() const override { return next_->Capabilities(); }
  bool Durable() const override { return consumer::IsDurable(next_.get()); }

  Error Consume(const Context& ctx, B batch) override {
    using T = consumer::BatchTraits<B>;
    const int64_t items = T::ItemCount(batch);
    int64_t size = -1;
    if constexpr (requires { T::ProtoSize(batch); }) {
      if (sizes_[0]->Enabled()) size = static_cast<int64_t>(T::ProtoSize(batch));
    }
    Error err = next_->Consume(ctx, batch);
    int outcome = 0;
    if (err) {
      if (consumererror::IsDownstream(err)) {
        outcome = 2;
      } else {
        outcome = 1;
        err = consumererror::NewDownstream(std::move(err));
      }
      if (logger_.Enabled(Level::Debug)) {
        logger_.Debug(ErrorMessage<B>(), {ErrorField(err), {"item count", Plain(static_cast<long long>(items))}});
      }
    }
    if (size >= 0) sizes_[outcome]->Add(size);
    items_[outcome]->Add(items);
    return err;
  }

 private:
  consumer::ConsumerPtr<B> next_;
  Logger logger_;
  std::shared_ptr<telemetry::Counter<int64_t>> items_[3];  // success, failure, refused
  std::shared_ptr<telemetry::Counter<int64_t>> sizes_[3];
};

template <consumer::Batch B>
consumer::ConsumerPtr<B> New(consumer::ConsumerPtr<B> next, const Settings& set, const Options& opts = {}) {
  if (!metadata::NewPipelineTelemetryGate().IsEnabled()) return next;
  return std::make_shared<Obs<B>>(std::move(next), set, opts);
}

}  // namespace quarnel::service::obsconsumer
