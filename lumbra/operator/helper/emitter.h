// Log emitters: the last operator of a receiver's pipeline, handing lists
// of entries to a consumer function. The batching emitter hands a batch on
// when it holds max_batch_size entries (on the caller's task) or when the
// flush interval passes (on its flusher task), and flushes the rest when it
// stops; the synchronous emitter hands every entry or batch on at once.
// The consumer owns the lists it is given and must accept concurrent calls.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lumbra/operator/helper/operator.h"

namespace quarnel::helper {

using ConsumerFunc = std::function<void(const Context&, std::vector<entry::EntryPtr>)>;

struct BatchingOptions {
  size_t max_batch_size = 100;
  std::chrono::nanoseconds flush_interval = std::chrono::milliseconds(100);  // must be positive
};

class BatchingLogEmitter final : public OutputOperator {
 public:
  BatchingLogEmitter(const component::TelemetrySettings& settings, ConsumerFunc consumer,
                     const BatchingOptions& opts = {});
  ~BatchingLogEmitter() override;

  Error Process(const Context& ctx, entry::EntryPtr e) override;
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) override;
  Error Start(operators::Persister* persister) override;
  // Ends the flusher after one last flush (deadline 5 s for the consumer);
  // later calls return at once.
  Error Stop() override;

 private:
  std::vector<entry::EntryPtr> TakeLocked();
  std::vector<entry::EntryPtr> MakeNewBatch();
  void Flusher(Context ctx);

  ConsumerFunc consumer_;
  size_t max_batch_size_;
  std::chrono::nanoseconds flush_interval_;
  std::mutex mu_;
  std::vector<entry::EntryPtr> batch_;
  std::once_flag stop_once_;
  Context::CancelFunc cancel_;
  std::thread flusher_;
};

class SynchronousLogEmitter final : public OutputOperator {
 public:
  SynchronousLogEmitter(const component::TelemetrySettings& settings, ConsumerFunc consumer);
  Error Process(const Context& ctx, entry::EntryPtr e) override;
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) override;

 private:
  ConsumerFunc consumer_;
};

}  // namespace quarnel::helper
