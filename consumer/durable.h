// Whether a consumer keeps what it accepted across a crash of the process.
//
// A consumer that stores every batch it accepts before its Consume call
// returns (an exporter whose sending queue is kept in storage), or that
// hands every batch on synchronously to consumers that do, says so by
// implementing DurableConsumer. A component that holds batches in memory
// after its own Consume call has returned (the batch processor) asks its
// next consumer, and when that one is durable it lets its callers wait
// until their items were handed on, so that an answer of success still
// means the data is kept.
//
//   if (consumer::IsDurable(next.get())) ...
#pragma once

namespace quarnel::consumer {

class DurableConsumer {
 public:
  virtual ~DurableConsumer() = default;
  // True when a batch accepted (Consume returned no error) is kept across a
  // crash of the process.
  virtual bool Durable() const = 0;
};

// False for a null consumer and for one that does not implement
// DurableConsumer.
template <class C>
bool IsDurable(const C* c) {
  const auto* d = dynamic_cast<const DurableConsumer*>(c);
  return d != nullptr && d->Durable();
}

}  // namespace quarnel::consumer
