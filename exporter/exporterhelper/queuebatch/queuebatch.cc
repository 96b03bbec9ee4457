/*
 * Puts a queue in front of a batcher: the queue's consumers pass each request to the batcher,
 * which is given the export function. NewQueueBatch wires the two together, and Start and Shutdown
 * run them in opposite orders so that the batcher is up whenever the queue may call it.
 */
#include "exporter/exporterhelper/queuebatch/queuebatch.h"

namespace quarnel::queuebatch {

Error QueueBatch::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  // The batcher goes first because queue consumers may call Consume once the queue starts.
  if (Error err = batcher_->Start(ctx, host)) return err;
  // A queue failure also shuts down the batcher already started, and the caller gets both results
  // joined.
  if (Error err = queue_->Start(ctx, host)) return Join({err, batcher_->Shutdown(ctx)}, kErrorListSeparator);
  return {};
}

Error QueueBatch::Shutdown(const Context& ctx) {
  // The batcher is shut down even if this fails, so neither error hides the other.
  Error qerr = queue_->Shutdown(ctx);
  Error berr = batcher_->Shutdown(ctx);
  return Join({qerr, berr}, kErrorListSeparator);
}

Result<std::shared_ptr<QueueBatch>> NewQueueBatch(const AllSettings& set, const Config& cfg, ExportFunc export_func) {
  const BatchConfig* batch = cfg.batch.Get();
  auto batcher = NewBatcher(batch, BatcherParams{.partitioner = set.settings.partitioner,
                                                 .merge_ctx = set.settings.merge_ctx,
                                                 .export_func = export_func,
                                                 .on_dropped = set.on_dropped,
                                                 .worker_count = cfg.num_consumers,
                                                 .id = set.id,
                                                 .signal = set.signal,
                                                 .telemetry = set.telemetry,
                                                 .logger = set.telemetry.logger});
  if (!batcher.ok()) return batcher.error();
  // Batching without a partitioner uses one queue consumer; otherwise the configured number
  // applies. With num_consumers = 10 that gives 1 or 10, while the batcher's worker_count stays 10
  // either way.
  const int64_t consumers = batch != nullptr && !set.settings.partitioner ? 1 : cfg.num_consumers;
  BatcherPtr b = batcher.value();
  auto queue = NewQueue(
      QueueSettings{.sizer_type = cfg.sizer,
                    .capacity = cfg.queue_size,
                    .num_consumers = static_cast<int>(consumers),
                    .wait_for_result = cfg.wait_for_result,
                    .block_on_overflow = cfg.block_on_overflow,
                    .max_unencoded_bytes = cfg.max_unencoded_bytes,
                    .max_queued_bytes = cfg.max_queued_bytes,
                    .bytes_stall = kBytesStall,
                    .max_read_bytes = kMaxReadBytes,
                    .signal = set.signal,
                    .storage_id = cfg.storage,
                    .reference_counter = set.settings.reference_counter,
                    .encoding = set.settings.encoding,
                    .id = set.id,
                    .telemetry = set.telemetry},
      [b](const Context& ctx, const RequestPtr& req, DonePtr done) { b->Consume(ctx, req, std::move(done)); });
  if (!queue.ok()) return queue.error();
  return std::make_shared<QueueBatch>(queue.value(), b);
}

}  // namespace quarnel::queuebatch
