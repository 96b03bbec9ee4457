// Consumer contracts: how batches move from one component to the next.
//
// A consumer states whether it changes the batches it is handed and takes a
// batch by a synchronous call. Consumers are held by shared ownership.
//
//   auto c = consumer::NewLogs([](const Context& ctx, tlog::Logs ld) { return Error(); },
//                              {.capabilities = {.mutates_data = true}});
//   (*c)->ConsumeLogs(ctx, ld);
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "consumer/batch.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::consumer {

struct Capabilities {
  // True when the consumer changes, in place, the batches it is handed.
  bool mutates_data = false;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

template <typename B>
class Consumer {
 public:
  virtual ~Consumer() = default;
  virtual consumer::Capabilities Capabilities() const = 0;
  // Takes the batch (a view: the callee works on the caller's data).
  virtual Error Consume(const Context& ctx, B batch) = 0;

  // The per-signal names of Consume.
  Error ConsumeLogs(const Context& ctx, B batch) requires std::same_as<B, tlog::Logs> {
    return Consume(ctx, std::move(batch));
  }
  Error ConsumeMetrics(const Context& ctx, B batch) requires std::same_as<B, tmetric::Metrics> {
    return Consume(ctx, std::move(batch));
  }
  Error ConsumeTraces(const Context& ctx, B batch) requires std::same_as<B, ttrace::Traces> {
    return Consume(ctx, std::move(batch));
  }
  Error ConsumeProfiles(const Context& ctx, B batch) requires std::same_as<B, tprofile::Profiles> {
    return Consume(ctx, std::move(batch));
  }
};

template <typename B>
using ConsumerPtr = std::shared_ptr<Consumer<B>>;

using Logs = Consumer<tlog::Logs>;
using Metrics = Consumer<tmetric::Metrics>;
using Traces = Consumer<ttrace::Traces>;
using Profiles = Consumer<tprofile::Profiles>;

template <typename B>
using ConsumeFunc = std::function<Error(const Context&, B)>;
using ConsumeLogsFunc = ConsumeFunc<tlog::Logs>;
using ConsumeMetricsFunc = ConsumeFunc<tmetric::Metrics>;
using ConsumeTracesFunc = ConsumeFunc<ttrace::Traces>;
using ConsumeProfilesFunc = ConsumeFunc<tprofile::Profiles>;

// The settings of a consumer made from a function.
struct Options {
  consumer::Capabilities capabilities;  // MutatesData false by default
};

namespace internal {
template <typename B>
class BaseConsumer final : public Consumer<B> {
 public:
  BaseConsumer(consumer::Capabilities cap, ConsumeFunc<B> fn) : cap_(cap), fn_(std::move(fn)) {}
  consumer::Capabilities Capabilities() const override { return cap_; }
  Error Consume(const Context& ctx, B batch) override { return fn_(ctx, std::move(batch)); }

 private:
  consumer::Capabilities cap_;
  ConsumeFunc<B> fn_;
};
}  // namespace internal

// A consumer that calls fn; MutatesData false unless an option says
// otherwise. A null fn fails with "nil consumer func".
template <typename B>
Result<ConsumerPtr<B>> NewConsumer(ConsumeFunc<B> fn, const Options& opts = {}) {
  if (!fn) return Error::New("nil consumer func");
  return ConsumerPtr<B>(std::make_shared<internal::BaseConsumer<B>>(opts.capabilities, std::move(fn)));
}

// Per-signal constructors.
template <typename B = tlog::Logs>
Result<ConsumerPtr<B>> NewLogs(std::type_identity_t<ConsumeFunc<B>> fn, const Options& opts = {}) {
  return NewConsumer<B>(std::move(fn), opts);
}
template <typename B = tmetric::Metrics>
Result<ConsumerPtr<B>> NewMetrics(std::type_identity_t<ConsumeFunc<B>> fn, const Options& opts = {}) {
  return NewConsumer<B>(std::move(fn), opts);
}
template <typename B = ttrace::Traces>
Result<ConsumerPtr<B>> NewTraces(std::type_identity_t<ConsumeFunc<B>> fn, const Options& opts = {}) {
  return NewConsumer<B>(std::move(fn), opts);
}
template <typename B = tprofile::Profiles>
Result<ConsumerPtr<B>> NewProfiles(std::type_identity_t<ConsumeFunc<B>> fn, const Options& opts = {}) {
  return NewConsumer<B>(std::move(fn), opts);
}

// The consume operation of c as a function value bound to c.
template <typename B>
ConsumeFunc<B> BindConsume(ConsumerPtr<B> c) {
  return [c = std::move(c)](const Context& ctx, B batch) { return c->Consume(ctx, std::move(batch)); };
}

}  // namespace quarnel::consumer
