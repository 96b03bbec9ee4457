// Batchers: what the sending queue's consumer tasks hand every request to.
//
// Without a batch section each request is exported on the consumer task
// that took it. With one, requests are gathered into batches of at least
// min_size (cut at max_size) and sent when full or flush_timeout after the
// batch began, on a pool of at most num_consumers export tasks; with a
// partitioner, each partition key batches on its own, and at most
// cache_size partitions exist at once (the least recently used one is
// flushed and removed to make room), so client metadata cannot make their
// number grow without bound. Every request's Done is called exactly once,
// after all of its pieces were exported (errors joined with "; ").
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "exporter/exporterhelper/queuebatch/config.h"
#include "exporter/exporterhelper/queuebatch/queue.h"

namespace quarnel::queuebatch {

using ExportFunc = std::function<Error(const Context&, const RequestPtr&)>;
// Told of a request that merging or splitting dropped whole: its item count
// as it arrived, and the error.
using DroppedFunc = std::function<void(const Context&, int64_t items, const Error&)>;
// Gives a merged batch one context from the batch's and the incoming one's.
using MergeCtxFunc = std::function<Context(const Context&, const Context&)>;

class Partitioner {
 public:
  virtual ~Partitioner() = default;
  virtual std::string GetKey(const Context& ctx, const exporterhelper::Request& req) const = 0;
};

// Partitions by the values of client metadata keys. The key lists, for each
// configured key that has values, the key and each value, every one
// prefixed by its length, so different value lists never share a key.
class MetadataKeysPartitioner final : public Partitioner {
 public:
  explicit MetadataKeysPartitioner(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  std::string GetKey(const Context& ctx, const exporterhelper::Request& req) const override;

 private:
  std::vector<std::string> keys_;
};

// The merge function that goes with it: a fresh context carrying only the
// first context's values of keys (client metadata without address or
// authentication).
MergeCtxFunc NewMetadataKeysMergeCtx(std::vector<std::string> keys);

class Batcher {
 public:
  virtual ~Batcher() = default;
  virtual void Consume(const Context& ctx, const RequestPtr& req, DonePtr done) = 0;
  virtual Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) = 0;
  virtual Error Shutdown(const Context& ctx) = 0;
  // The service begins to stop: the batches begun are sent now, each on a
  // task of its own (the caller does not wait for a free worker), rather
  // than at their flush timeout or at Shutdown, so that their exports have
  // the drain's time. Requests consumed later batch as before.
  virtual void FlushAtStop() {}
};
using BatcherPtr = std::shared_ptr<Batcher>;

struct BatcherParams {
  std::shared_ptr<const Partitioner> partitioner{};
  MergeCtxFunc merge_ctx{};
  ExportFunc export_func{};
  DroppedFunc on_dropped{};  // may be unset
  int64_t worker_count = 1;
  component::ID id{};
  std::string signal{};
  component::TelemetrySettings telemetry{};
  Logger logger{};
};

// A batcher for the batch section (none: no batching). Fails only for a
// partitioner: "error during creating multi batcher: %w".
Result<BatcherPtr> NewBatcher(const BatchConfig* cfg, BatcherParams params);

}  // namespace quarnel::queuebatch
