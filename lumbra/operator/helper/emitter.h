// Log emitters: the last operator of a receiver's pipeline, handing lists
// of entries to a consumer function. The batching emitter hands a batch on
// when it holds max_batch_size entries (on the caller's task) or when the
// flush interval passes (on its flusher task), and flushes the rest when it
// stops; the synchronous emitter hands every entry or batch on at once.
// The consumer owns the lists it is given and must accept concurrent calls.
// Given a plain consumer too, an emitter takes plain batches: the
// synchronous one every batch of at least one record, the batching one a
// batch of at least max_batch_size records while it holds no entries (the
// batch it would hand on at once), so batches and their order stay those of
// the entries.
//
// An input that keeps its position before what the pipeline did not take
// (it reads it again at the next start) writes with a context marked by
// WithRereads. Its calls answer with lumbraerrors::ErrNotTaken when the
// consumer did not take its entries; the batching emitter holds such a call
// until the entries it added were handed on (a batch filled, the next tick
// or the final flush) and answers with their outcome. Other calls always
// return success.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lumbra/operator/helper/operator.h"
#include "lumbra/operator/helper/plain.h"

namespace quarnel::helper {

// Returns lumbraerrors::ErrNotTaken when the pipeline did not take the
// entries and the context says their input reads them again (Rereads);
// otherwise nothing (a refusal is the consumer's to record).
using ConsumerFunc = std::function<Error(const Context&, std::vector<entry::EntryPtr>)>;

// Marks a context: the input writing with it reads again what the pipeline
// did not take. `on` false takes the mark back.
struct RereadsRefused {
  bool on = true;
};
inline Context WithRereads(const Context& ctx, bool on = true) { return ctx.WithValue(RereadsRefused{on}); }
inline bool Rereads(const Context& ctx) {
  const RereadsRefused* r = ctx.Value<RereadsRefused>();
  return r != nullptr && r->on;
}

struct BatchingOptions {
  size_t max_batch_size = 100;
  std::chrono::nanoseconds flush_interval = std::chrono::milliseconds(100);  // must be positive
};

class BatchingLogEmitter final : public OutputOperator, public PlainBatchOutput {
 public:
  BatchingLogEmitter(const component::TelemetrySettings& settings, ConsumerFunc consumer,
                     const BatchingOptions& opts = {}, PlainConsumerFunc plain = nullptr);
  ~BatchingLogEmitter() override;

  Error Process(const Context& ctx, entry::EntryPtr e) override;
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) override;
  std::optional<Error> WritePlain(const Context& ctx, const PlainBatch& batch) override;
  Error Start(operators::Persister* persister) override;
  // Ends the flusher after one last flush (deadline 5 s for the consumer);
  // later calls return at once.
  Error Stop() override;

 private:
  // The outcome of a held batch, for the calls that wait for it.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Error err;
  };
  // A batch taken to be handed on.
  struct Taken {
    std::vector<entry::EntryPtr> entries;
    std::shared_ptr<Outcome> outcome;  // none: no call waits for it
    bool rereads = true;               // every entry's input reads it again
  };
  Error Add(const Context& ctx, std::vector<entry::EntryPtr>& entries);
  Taken TakeLocked();
  Taken MakeNewBatch();
  Error HandOn(const Context& ctx, Taken taken);
  void Flusher(Context ctx);

  ConsumerFunc consumer_;
  PlainConsumerFunc plain_;
  size_t max_batch_size_;
  std::chrono::nanoseconds flush_interval_;
  std::mutex mu_;
  std::vector<entry::EntryPtr> batch_;
  std::shared_ptr<Outcome> outcome_;  // of batch_, once a call waits for it
  bool rereads_ = true;               // every entry of batch_ came from a call that rereads
  bool flushed_ = false;              // the final flush took the batch: calls hand on at once
  std::once_flag stop_once_;
  Context::CancelFunc cancel_;
  std::thread flusher_;
};

class SynchronousLogEmitter final : public OutputOperator, public PlainBatchOutput {
 public:
  SynchronousLogEmitter(const component::TelemetrySettings& settings, ConsumerFunc consumer,
                        PlainConsumerFunc plain = nullptr);
  Error Process(const Context& ctx, entry::EntryPtr e) override;
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) override;
  std::optional<Error> WritePlain(const Context& ctx, const PlainBatch& batch) override;

 private:
  ConsumerFunc consumer_;
  PlainConsumerFunc plain_;
};

}  // namespace quarnel::helper
