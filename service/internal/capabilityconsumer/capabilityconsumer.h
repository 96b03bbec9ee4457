// A consumer that reports other capabilities than the consumer it wraps;
// data passes unchanged.
#pragma once

#include <memory>

#include "consumer/consumer.h"
#include "consumer/durable.h"

namespace quarnel::service::capabilityconsumer {

template <typename B>
class Cap final : public consumer::Consumer<B>, public consumer::DurableConsumer {
 public:
  // next must not be null, since each forwarding method dereferences it without a check. cap is
  // fixed here and does not follow later changes in next.
  Cap(consumer::ConsumerPtr<B> next, consumer::Capabilities cap) : next_(std::move(next)), cap_(cap) {}
  consumer::Capabilities Capabilities() const override { return cap_; }
  // Durability is asked of the wrapped consumer, so that a wrapper does not hide it.
  bool Durable() const override { return consumer::IsDurable(next_.get()); }
  Error Consume(const Context& ctx, B batch) override { return next_->Consume(ctx, std::move(batch)); }
  const consumer::ConsumerPtr<B>& Wrapped() const { return next_; }

 private:
  consumer::ConsumerPtr<B> next_;
  consumer::Capabilities cap_;
};

// The consumer itself when it already reports cap, else a wrapper.
template <typename B>
consumer::ConsumerPtr<B> New(consumer::ConsumerPtr<B> next, consumer::Capabilities cap) {
  // Reads next before anything else, so next must not be null. For a consumer that reports
  // mutates_data = true, asking for true returns the same pointer, and asking for false adds a
  // Cap.
  if (next->Capabilities() == cap) return next;
  return std::make_shared<Cap<B>>(std::move(next), cap);
}

// type_identity_t keeps B from being deduced from the argument. B falls back to its default, and
// the argument is converted to that consumer pointer type. The three functions below work alike.
template <typename B = tlog::Logs>
consumer::ConsumerPtr<B> NewLogs(std::type_identity_t<consumer::ConsumerPtr<B>> c, consumer::Capabilities cap) {
  return New<B>(std::move(c), cap);
}
template <typename B = tmetric::Metrics>
consumer::ConsumerPtr<B> NewMetrics(std::type_identity_t<consumer::ConsumerPtr<B>> c, consumer::Capabilities cap) {
  return New<B>(std::move(c), cap);
}
template <typename B = ttrace::Traces>
consumer::ConsumerPtr<B> NewTraces(std::type_identity_t<consumer::ConsumerPtr<B>> c, consumer::Capabilities cap) {
  return New<B>(std::move(c), cap);
}
template <typename B = tprofile::Profiles>
consumer::ConsumerPtr<B> NewProfiles(std::type_identity_t<consumer::ConsumerPtr<B>> c, consumer::Capabilities cap) {
  return New<B>(std::move(c), cap);
}

}  // namespace quarnel::service::capabilityconsumer
