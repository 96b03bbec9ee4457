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
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lumbra/operator/helper/operator.h"
#include "lumbra/operator/helper/plain.h"

namespace quarnel::helper {

using ConsumerFunc = std::function<void(const Context&, std::vector<entry::EntryPtr>)>;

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
  bool WritePlain(const Context& ctx, const PlainBatch& batch) override;
  Error Start(operators::Persister* persister) override;
  // Ends the flusher after one last flush (deadline 5 s for the consumer);
  // later calls return at once.
  Error Stop() override;

 private:
  std::vector<entry::EntryPtr> TakeLocked();
  std::vector<entry::EntryPtr> MakeNewBatch();
  void Flusher(Context ctx);

  ConsumerFunc consumer_;
  PlainConsumerFunc plain_;
  size_t max_batch_size_;
  std::chrono::nanoseconds flush_interval_;
  std::mutex mu_;
  std::vector<entry::EntryPtr> batch_;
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
  bool WritePlain(const Context& ctx, const PlainBatch& batch) override;

 private:
  ConsumerFunc consumer_;
  PlainConsumerFunc plain_;
};

}  // namespace quarnel::helper
