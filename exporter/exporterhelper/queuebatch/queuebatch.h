// The queue stage of an exporter: a sending queue whose consumer tasks hand
// every request to a batcher, which passes it (alone or batched) to the
// rest of the sender chain.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "exporter/exporterhelper/queuebatch/batcher.h"
#include "exporter/exporterhelper/queuebatch/config.h"
#include "exporter/exporterhelper/queuebatch/queue.h"
#include "exporter/exporterhelper/sender.h"

namespace quarnel::queuebatch {

// Supplied by the exporter; every field may be unset.
struct Settings {
  const exporterhelper::ReferenceCounter* reference_counter = nullptr;
  std::shared_ptr<const Encoding> encoding{};
  std::shared_ptr<const Partitioner> partitioner{};
  MergeCtxFunc merge_ctx{};
};

// How long a wait for unencoded bytes lasts while no bytes at all come
// back to the queue (QueueSettings::bytes_stall): longer than any export to
// a slow peer takes, shorter than a receiver's client waits for an answer.
inline constexpr std::chrono::seconds kBytesStall{5};

// The bound on what a persistent queue holds in memory for sending
// (QueueSettings::max_read_bytes): the requests read from storage and not
// yet done, each counted as its stored size and kHeldBytesPerItem
// (persistent_queue.h) per item,
// whatever queue_size, num_consumers and the batch section say. A start on
// a full queue, and a drain after an outage, read no further ahead than
// this. It holds about four batches of the default 8192 log records of
// some 150 stored bytes each: a drain is as fast as with no bound.
inline constexpr int64_t kMaxReadBytes = int64_t{12} << 20;

struct AllSettings {
  Settings settings{};
  std::string signal{};
  component::ID id{};
  component::TelemetrySettings telemetry{};
  DroppedFunc on_dropped{};  // requests the batcher drops whole
};

class QueueBatch final : public exporterhelper::Sender {
 public:
  QueueBatch(QueuePtr queue, BatcherPtr batcher) : queue_(std::move(queue)), batcher_(std::move(batcher)) {}
  // Offers the request to the queue.
  Error Send(const Context& ctx, const RequestPtr& req) override { return queue_->Offer(ctx, req); }
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  // Stops the queue (its consumers drain it), then sends every pending batch
  // and waits for their exports.
  Error Shutdown(const Context& ctx) override;
  // Lets go of the offers waiting in the queue (Queue::ReleaseWaiters).
  void ReleaseWaiters() { queue_->ReleaseWaiters(); }
  // Sends the batches begun (Batcher::FlushAtStop).
  void FlushAtStop() { batcher_->FlushAtStop(); }

  const QueuePtr& GetQueue() const { return queue_; }

 private:
  QueuePtr queue_;
  BatcherPtr batcher_;
};

Result<std::shared_ptr<QueueBatch>> NewQueueBatch(const AllSettings& set, const Config& cfg, ExportFunc export_func);

}  // namespace quarnel::queuebatch
