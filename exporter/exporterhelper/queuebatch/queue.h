// Sending queues: where an exporter's requests wait for its consumer tasks.
//
// NewQueue stacks, outermost first: the observing layer (enqueue sizes,
// failures, queue size and capacity gauges), the consumer tasks, and the
// base queue that holds the requests (in memory here). Every request handed
// to a consumer comes with a Done handle whose OnDone is called exactly once
// when its export has ended; only then is its room given back.
//
// Offer errors: "sending queue is full", "element size too large",
// "invalid element size", "sending queue is stopped" (after Shutdown), or
// the caller's context error while waiting for room or for the result.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "component/component.h"
#include "component/identity.h"
#include "exporter/exporterhelper/batchrequest.h"
#include "exporter/exporterhelper/request.h"
#include "exporter/exporterhelper/sizer.h"
#include "exporter/exporterhelper/telemetry.h"

namespace quarnel::queuebatch {

using exporterhelper::RequestPtr;

Error ErrQueueIsFull();   // "sending queue is full"
Error ErrQueueStopped();  // "sending queue is stopped"
Error ErrSizeTooLarge();  // "element size too large"
Error ErrInvalidSize();   // "invalid element size"

// The completion handle of one request handed to a consumer.
class Done {
 public:
  virtual ~Done() = default;
  virtual void OnDone(const Error& err) = 0;
};
using DonePtr = std::shared_ptr<Done>;

// Takes one request with its context and completion handle; the handle is
// called exactly once, possibly later and from another task.
using ConsumeFunc = std::function<void(const Context&, const RequestPtr&, DonePtr)>;

class Queue : public component::Component {
 public:
  virtual int64_t Capacity() const = 0;
  virtual Error Offer(const Context& ctx, const RequestPtr& req) = 0;
  virtual int64_t Size() const = 0;
};
using QueuePtr = std::shared_ptr<Queue>;

// The stored form of a signal's requests (persistent queues).
class Encoding {
 public:
  virtual ~Encoding() = default;
  virtual Result<std::vector<uint8_t>> Marshal(const Context& ctx, const exporterhelper::Request& req) const = 0;
  virtual Result<std::pair<Context, RequestPtr>> Unmarshal(std::span<const uint8_t> bytes) const = 0;
};

// A base queue: requests come out through Read.
class ReadableQueue : public Queue {
 public:
  struct Item {
    Context ctx;
    RequestPtr req;
    DonePtr done;
  };
  // Blocks while empty; nullopt once stopped and nothing more is handed out.
  virtual std::optional<Item> Read(const Context& ctx) = 0;
};

// A condition variable whose wait also ends with a context.
class Cond {
 public:
  // The lock is the one every call below is made under.
  explicit Cond(std::mutex& /*lock*/) {}
  // Caller holds the lock: the waiters not yet signalled.
  int64_t Waiting() const { return waiting_; }
  // Caller holds the lock: wakes one waiter, if any.
  void Signal();
  // Caller holds the lock (through `lock`): waits for a Signal or the end
  // of ctx; returns ctx's error in the latter case.
  Error Wait(const Context& ctx, std::unique_lock<std::mutex>& lock);

 private:
  std::condition_variable_any cv_;
  int64_t waiting_ = 0;
  int64_t tokens_ = 0;
};

struct QueueSettings {
  exporterhelper::SizerType sizer_type{};
  int64_t capacity = 0;
  int num_consumers = 1;
  bool wait_for_result = false;
  bool block_on_overflow = false;
  std::string signal{};  // "logs", "metrics", "traces", "profiles"
  std::optional<component::ID> storage_id{};
  const exporterhelper::ReferenceCounter* reference_counter = nullptr;
  std::shared_ptr<const Encoding> encoding{};  // the persistent queue's stored form
  component::ID id{};
  component::TelemetrySettings telemetry{};
};

class MemoryQueue final : public ReadableQueue, public std::enable_shared_from_this<MemoryQueue> {
 public:
  explicit MemoryQueue(const QueueSettings& set);
  int64_t Capacity() const override { return cap_; }
  Error Offer(const Context& ctx, const RequestPtr& req) override;
  int64_t Size() const override;
  // Offers waiting for room and not yet woken.
  int64_t BlockedOffers() const;
  std::optional<Item> Read(const Context& ctx) override;
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  // Stops the queue: readers drain what is queued, then get nullopt; later
  // offers are refused.
  Error Shutdown(const Context& ctx) override;

 private:
  class Handle;
  void OnDone(Handle& h, const Error& err);

  const exporterhelper::ReferenceCounter* ref_counter_;
  const exporterhelper::Sizer& sizer_;
  const int64_t cap_;
  const bool wait_for_result_;
  const bool block_on_overflow_;
  mutable std::mutex mu_;
  std::condition_variable has_more_elements_;
  Cond has_more_space_{mu_};
  std::deque<Item> items_;
  int64_t size_ = 0;
  bool stopped_ = false;
};

// Drives a base queue with consumer tasks. The consumer threads start with
// the first offer, or at Start when the base queue already holds requests
// (stored by an earlier run), so an exporter that is never sent anything
// holds no threads.
class AsyncQueue final : public Queue {
 public:
  AsyncQueue(std::shared_ptr<ReadableQueue> queue, int num_consumers,
             const exporterhelper::ReferenceCounter* ref_counter, ConsumeFunc consume);
  ~AsyncQueue() override;
  int64_t Capacity() const override { return queue_->Capacity(); }
  Error Offer(const Context& ctx, const RequestPtr& req) override {
    if (!consumers_running_.load(std::memory_order_acquire)) StartConsumers();
    return queue_->Offer(ctx, req);
  }
  int64_t Size() const override { return queue_->Size(); }
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  // Stops the base queue, then waits until every consumer task has ended.
  Error Shutdown(const Context& ctx) override;

 private:
  std::shared_ptr<ReadableQueue> queue_;
  int num_consumers_;
  const exporterhelper::ReferenceCounter* ref_counter_;
  ConsumeFunc consume_;

  // Starts the consumer threads once, between Start and Shutdown.
  void StartConsumers();
  std::mutex consumers_mu_;
  bool started_ = false;  // Start succeeded
  bool stopped_ = false;  // Shutdown began
  std::atomic<bool> consumers_running_{false};
  std::vector<std::thread> consumers_;
};

// Builds the stack for one exporter and signal: the persistent queue as
// base when a storage ID is set (it needs an encoding), else the memory
// queue.
Result<QueuePtr> NewQueue(const QueueSettings& set, ConsumeFunc consume);

}  // namespace quarnel::queuebatch
