// Log emitters: the last operator of a receiver's pipeline, handing lists
// of entries to a consumer function. The batching emitter hands a batch on
// when it holds max_batch_size entries or bodies of kMaxBatchBytes bytes
// (on the caller's task), or when the flush interval passes (on its flusher
// task), and flushes the rest when it stops; the synchronous emitter hands
// every entry or batch on at once. Of long records a batch (and what a
// refused one holds while its input waits) so stays a few MiB.
// The consumer owns the lists it is given and must accept concurrent calls.
// Given a plain consumer too, an emitter takes plain batches: the
// synchronous one every batch of at least one record, the batching one a
// batch of at least max_batch_size records while it holds no entries (the
// batch it would hand on at once), so batches and their order stay those of
// the entries.
//
// An input that keeps its position before what the pipeline did not take
// (it reads it again at the next start) writes with a context marked by
// WithRereads, which carries a Takes of its own. A call's answer, or Takes
// for what the batching emitter holds, is lumbraerrors::ErrNotTaken when
// the consumer did not take its entries: the batching emitter notes in the
// Takes each batch it holds entries of, and the outcome once it handed that
// batch on (a batch filled, the next tick or the final flush). For other
// calls the receiver's consumer answers nothing: what it refused is its to
// record.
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

// The outcomes of the entries an input wrote that an emitter held: Wait
// returns once every held batch was handed on, with ErrNotTaken when one
// was not taken.
class Takes {
 public:
  void Hold();
  void Done(const Error& err);
  // Notes the answer of a call: ErrNotTaken among it is kept.
  void Note(const Error& err);
  Error Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  Error err_;
};

// Marks a context: the input writing with it reads again what the pipeline
// did not take; `takes` gathers the outcomes of what an emitter held (none:
// the batching emitter holds the call until its entries were handed on).
// WithoutRereads takes the mark back.
struct RereadsRefused {
  bool on = true;
  std::shared_ptr<Takes> takes;
};
inline Context WithRereads(const Context& ctx, std::shared_ptr<Takes> takes = nullptr) {
  return ctx.WithValue(RereadsRefused{.on = true, .takes = std::move(takes)});
}
inline Context WithoutRereads(const Context& ctx) { return ctx.WithValue(RereadsRefused{.on = false, .takes = {}}); }
inline bool Rereads(const Context& ctx) {
  const RereadsRefused* r = ctx.Value<RereadsRefused>();
  return r != nullptr && r->on;
}

// The body bytes (texts, and the texts of a map body's members) at which
// the batching emitter hands its batch on whatever its count.
inline constexpr size_t kMaxBatchBytes = size_t{4} << 20;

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
  // A batch taken to be handed on.
  struct Taken {
    std::vector<entry::EntryPtr> entries;
    std::vector<std::shared_ptr<Takes>> takes;  // of the calls whose entries it holds
    bool rereads = true;                        // every entry's input reads it again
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
  size_t batch_bytes_ = 0;                     // the body bytes of batch_
  std::vector<std::shared_ptr<Takes>> takes_;  // of the calls whose entries batch_ holds
  bool rereads_ = true;                        // every entry of batch_ came from a call that rereads
  bool flushed_ = false;                       // the final flush took the batch: calls hand on at once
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
