// The reference consumer: gives the pipeline ownership of a batch. The first
// one a batch reaches marks it pipeline-owned and drops the batch's initial
// reference when its call ends (returned or thrown) unless the call was
// refused; later ones only pass it on. A component that keeps a batch
// beyond the call takes its own reference.
//
// Marking uses BatchTraits<B>::MarkPipelineOwned(b) when the traits offer it,
// else the batch's own MarkPipelineOwned().
#pragma once

#include <memory>

#include "consumer/consumer.h"
#include "consumer/durable.h"

namespace quarnel::service::refconsumer {

template <typename B>
void MarkPipelineOwned(B& b) {
  if constexpr (requires { consumer::BatchTraits<B>::MarkPipelineOwned(b); }) {
    consumer::BatchTraits<B>::MarkPipelineOwned(b);
  } else {
    b.MarkPipelineOwned();
  }
}

template <consumer::Batch B>
class Ref final : public consumer::Consumer<B>, public consumer::DurableConsumer {
 public:
  explicit Ref(consumer::ConsumerPtr<B> next) : next_(std::move(next)) {}
  consumer::Capabilities Capabilities() const override { return next_->Capabilities(); }
  bool Durable() const override { return consumer::IsDurable(next_.get()); }

  Error Consume(const Context& ctx, B batch) override {
    using T = consumer::BatchTraits<B>;
    if (T::IsPipelineOwned(batch)) return next_->Consume(ctx, std::move(batch));
    MarkPipelineOwned(batch);
    // A refused call leaves the batch with its caller, who may send it
    // again (a receiver's retry): the reference stays, so the records are
    // never given back to the pools while the caller holds them; the batch
    // goes with its last handle instead.
    struct Release {
      const B& b;
      bool refused = false;
      ~Release() {
        if (!refused) T::Unref(b);
      }
    } release{batch};
    Error err = next_->Consume(ctx, batch);
    release.refused = static_cast<bool>(err);
    return err;
  }

 private:
  consumer::ConsumerPtr<B> next_;
};

template <consumer::Batch B>
consumer::ConsumerPtr<B> New(consumer::ConsumerPtr<B> next) {
  return std::make_shared<Ref<B>>(std::move(next));
}

}  // namespace quarnel::service::refconsumer
