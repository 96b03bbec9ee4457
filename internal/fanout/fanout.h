// The fan-out consumer: hands one batch to several consumers.
//
// Consumers that mutate data are called first, in the order given, then the
// read-only ones. Every mutating consumer except the last gets its own deep
// copy; the last gets the caller's batch itself unless read-only consumers
// follow or the batch is read-only, in which case it gets a copy too. With
// more than one read-only consumer the caller's batch is marked read-only
// before the first of them is called. Every consumer is called; errors are
// combined in call order ("; "-joined, a single error returned as is).
//
// Batch lifetime: a copy made here is released here once its consumer
// returns, unless a pipeline component took its first reference. When
// several read-only consumers share the caller's batch, the fan-out holds a
// reference of its own across their calls, so the first of them dropping
// the pipeline's reference cannot release the batch under the next.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "consumer/consumer.h"
#include "consumer/durable.h"
#include "internal/base/error.h"

namespace quarnel::fanout {

template <consumer::Batch B>
class FanOut final : public consumer::Consumer<B>, public consumer::DurableConsumer {
 public:
  FanOut(std::vector<consumer::ConsumerPtr<B>> mutating, std::vector<consumer::ConsumerPtr<B>> readonly)
      : mutable_(std::move(mutating)), readonly_(std::move(readonly)) {}

  consumer::Capabilities Capabilities() const override {
    return {.mutates_data = !mutable_.empty() && readonly_.empty()};
  }

  // Durable when any consumer is: what one of them keeps must not be held
  // back unacknowledged by a component before the fan-out.
  bool Durable() const override {
    for (const auto* list : {&mutable_, &readonly_}) {
      for (const auto& c : *list) {
        if (consumer::IsDurable(c.get())) return true;
      }
    }
    return false;
  }

  Error Consume(const Context& ctx, B batch) override {
    using T = consumer::BatchTraits<B>;
    std::vector<Error> errs;  // allocates only when a consumer fails
    auto add = [&errs](Error err) {
      if (err) errs.push_back(std::move(err));
    };
    if (!mutable_.empty()) {
      for (size_t i = 0; i + 1 < mutable_.size(); ++i) add(ConsumeCopy(ctx, batch, *mutable_[i]));
      if (readonly_.empty() && !batch.IsReadOnly()) {
        add(mutable_.back()->Consume(ctx, batch));
      } else {
        add(ConsumeCopy(ctx, batch, *mutable_.back()));
      }
    }
    if (readonly_.size() > 1) {
      if (!batch.IsReadOnly()) batch.MarkReadOnly();
      T::Ref(batch);
      for (const auto& c : readonly_) add(c->Consume(ctx, batch));
      T::Unref(batch);
    } else if (readonly_.size() == 1) {
      add(readonly_.front()->Consume(ctx, batch));
    }
    if (errs.empty()) return {};
    return Join(errs, kErrorListSeparator);
  }

  const std::vector<consumer::ConsumerPtr<B>>& Mutable() const { return mutable_; }
  const std::vector<consumer::ConsumerPtr<B>>& ReadOnly() const { return readonly_; }

 private:
  static Error ConsumeCopy(const Context& ctx, const B& batch, consumer::Consumer<B>& c) {
    using T = consumer::BatchTraits<B>;
    B copy = T::New();
    batch.CopyTo(copy);
    T::Ref(copy);  // keeps the copy's state readable after the call
    Error err = c.Consume(ctx, copy);
    bool taken = T::IsPipelineOwned(copy);
    T::Unref(copy);
    if (!taken) T::Unref(copy);  // nobody took the first reference: release it
    return err;
  }

  std::vector<consumer::ConsumerPtr<B>> mutable_;
  std::vector<consumer::ConsumerPtr<B>> readonly_;
};

// A single consumer that does not mutate data is returned itself; otherwise
// a fan-out (also for an empty list and a single mutating consumer).
template <consumer::Batch B>
consumer::ConsumerPtr<B> New(const std::vector<consumer::ConsumerPtr<B>>& consumers) {
  if (consumers.size() == 1 && !consumers.front()->Capabilities().mutates_data) return consumers.front();
  std::vector<consumer::ConsumerPtr<B>> mutating, readonly;
  for (const auto& c : consumers) {
    (c->Capabilities().mutates_data ? mutating : readonly).push_back(c);
  }
  return std::make_shared<FanOut<B>>(std::move(mutating), std::move(readonly));
}

template <typename B = tlog::Logs>
consumer::ConsumerPtr<B> NewLogs(const std::vector<std::type_identity_t<consumer::ConsumerPtr<B>>>& consumers) {
  return New<B>(consumers);
}
template <typename B = tmetric::Metrics>
consumer::ConsumerPtr<B> NewMetrics(const std::vector<std::type_identity_t<consumer::ConsumerPtr<B>>>& consumers) {
  return New<B>(consumers);
}
template <typename B = ttrace::Traces>
consumer::ConsumerPtr<B> NewTraces(const std::vector<std::type_identity_t<consumer::ConsumerPtr<B>>>& consumers) {
  return New<B>(consumers);
}
template <typename B = tprofile::Profiles>
consumer::ConsumerPtr<B> NewProfiles(const std::vector<std::type_identity_t<consumer::ConsumerPtr<B>>>& consumers) {
  return New<B>(consumers);
}

}  // namespace quarnel::fanout
