// Sending queues: where an exporter's requests wait for its consumer tasks.
//
// NewQueue stacks, outermost first: the observing layer (enqueue sizes,
// failures, queue size and capacity gauges), the consumer tasks, and the
// base queue that holds the requests (in memory here). Every request handed
// to a consumer comes with a Done handle whose OnDone is called exactly once
// when its export has ended; only then is its room given back.
//
// Offer errors: "sending queue is full", "element size too large",
// "invalid element size", "sending queue is stopped" (after Shutdown, also
// ending a wait for unencoded bytes, and ending a wait for the result once
// the service begins to stop), or the caller's context error while waiting
// for room, for unencoded bytes or for the result.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

// Whether the caller that offered the request queued with ctx (the context
// a consumer gets it with) still waits for its export's result
// (wait_for_result): it is told how the export ended, and holds its data
// when the export failed. False for a request whose caller does not wait,
// no longer waits (its context ended, or it answered its own callers
// already and was let go at the stop), and for a batch merged of several
// requests (its context is a new one).
bool CallerAwaitsResult(const Context& ctx);

// The completion handle of one request handed to a consumer.
class Done {
 public:
  virtual ~Done() = default;
  virtual void OnDone(const Error& err) = 0;
};
using DonePtr = std::shared_ptr<Done>;

// While a group lives on a task, the completions called on that task by
// queues that can complete several requests at once are gathered, and
// completed together as the group ends, before its destructor returns (the
// persistent queue: one storage transaction for all of its requests). Other
// handles complete at once. A batch that was sent completes its requests in
// one group. Groups nest: the innermost gathers.
class DoneGroup {
 public:
  // What one queue gathered in the group.
  class Pending {
   public:
    virtual ~Pending() = default;
    // Called once, as the group ends.
    virtual void Complete() = 0;
  };
  DoneGroup();
  ~DoneGroup();
  DoneGroup(const DoneGroup&) = delete;
  DoneGroup& operator=(const DoneGroup&) = delete;
  // The innermost group alive on this task, or nullptr.
  static DoneGroup* Current();
  // What owner gathered in this group so far, or nullptr.
  Pending* Find(const void* owner) const;
  // Starts owner's part of the group; it completes in the order of the
  // parts' starts.
  void Add(const void* owner, std::unique_ptr<Pending> pending);

 private:
  std::vector<std::pair<const void*, std::unique_ptr<Pending>>> parts_;
  DoneGroup* outer_;
};

// Takes one request with its context and completion handle; the handle is
// called exactly once, possibly later and from another task.
using ConsumeFunc = std::function<void(const Context&, const RequestPtr&, DonePtr)>;

class Queue : public component::Component {
 public:
  virtual int64_t Capacity() const = 0;
  virtual Error Offer(const Context& ctx, const RequestPtr& req) = 0;
  virtual int64_t Size() const = 0;
  // The service is stopping and the components that offer are being shut
  // down: every offer waiting in the queue for room or bytes ends now with
  // "sending queue is full", and an offer that would have to wait is
  // refused so at once; an offer that finds room is still taken. An offer
  // waiting for its export's result whose request is still queued ends
  // with "sending queue is stopped" and its request is withdrawn (never
  // handed out: its caller holds the only copy); one whose request a
  // consumer took already waits on for the export's result. A later offer
  // that would wait for its result is refused so before it is queued. One
  // whose caller answered its own callers already
  // (consumer::WithCallersAnswered) ends with success instead (its request
  // stays queued), and a later one is taken without waiting for its
  // result. A final flush (consumer::WithFinalFlush) is not let go: it
  // waits for room within its own deadline.
  virtual void ReleaseWaiters() {}
  // What a queue kept in storage holds for the next start once it is shut
  // down and the exports it handed out have ended; none for a queue in
  // memory, or one not started.
  struct Stored {
    int64_t requests = 0;
    int64_t items = 0;
  };
  virtual std::optional<Stored> KeptForNextStart() const { return std::nullopt; }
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
  // Caller holds the lock: wakes every waiter.
  void Broadcast();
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
  // The memory queue's bound on the bytes (BytesSize) of the requests it
  // holds before their body is made: queued, or taken and not yet encoded
  // and compressed. 0: none.
  int64_t max_unencoded_bytes = 0;
  // The memory queue's bound on the bytes of the requests it holds from
  // acceptance until done: BytesSize until the body is made, then the
  // body's size. 0: none.
  int64_t max_queued_bytes = 0;
  // Without block_on_overflow, a wait for unencoded bytes during which no
  // bytes at all came back to the queue (no request encoded or done) for
  // this long ends with "sending queue is full"; later waits are then
  // refused at once until some come back. Every exporting task is then
  // stuck on a peer (sending or retrying), and the callers, often
  // receivers, must not be held until the retries end. 0: no such end.
  std::chrono::nanoseconds bytes_stall{};
  // The persistent queue's bound on the stored bytes of the requests it
  // handed out and that are not done yet: a reader waits while they reach
  // it, and is let go by a completion or the queue's shutdown. While none
  // are out one request is handed out whatever its size, so each reader
  // holds at most one request past the bound. 0: none.
  int64_t max_read_bytes = 0;
  std::string signal{};  // "logs", "metrics", "traces", "profiles"
  std::optional<component::ID> storage_id{};
  const exporterhelper::ReferenceCounter* reference_counter = nullptr;
  std::shared_ptr<const Encoding> encoding{};  // the persistent queue's stored form
  component::ID id{};
  component::TelemetrySettings telemetry{};
};

// A lock for critical sections of a few instructions: spins briefly, then
// sleeps (a futex word: 0 free, 1 held, 2 held with sleepers).
class ListLock {
 public:
  void Lock() {
    for (int i = 0; i < kSpins; ++i) {
      int expected = 0;
      if (state_.load(std::memory_order_relaxed) == 0 &&
          state_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
      Pause();
    }
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
  }
  void Unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

 private:
  static constexpr int kSpins = 100;
  std::atomic<int> state_{0};
};

// The memory queue. Offers hand their elements over without a lock: each
// pushes its element onto an intake stack (one compare-and-swap), and
// readers move the whole intake into the list, in arrival order, whenever
// the list runs dry. The list has a lock of its own, held for a few
// instructions per element. Room is counted atomically: an offer reserves
// it, and a completion gives it back, without a lock. The queue's mutex
// guards the waits: readers waiting for an element, offers waiting for room
// or for their result; an offer or a completion takes it only to wake such
// a waiter. Before they sleep, offers look for room for some microseconds.
//
// With max_unencoded_bytes, an offer also waits (whatever block_on_overflow
// says) until the bytes of the requests the queue holds as records or as
// their encoding leave room for its own, or until none are held: a
// request's bytes come back once it holds only the body it sends
// (Request::OnEncoded: its records let go, their encoding compressed) or
// when it is done, whichever comes first. Shutdown ends those waits with
// "sending queue is stopped". Without block_on_overflow, a wait during
// which nothing came back for bytes_stall ends with "sending queue is
// full", and so does at once every later one until something comes back:
// a slow peer gives bytes back at every export, one that never answers
// holds every exporting task.
//
// With max_queued_bytes, the bytes of the requests accepted and not yet
// done (BytesSize until the body is made, then the body's size) stay
// within the bound: an offer that would pass it is refused with "sending
// queue is full", or waits for room with block_on_overflow. A request
// larger than the bound alone is refused at once.
class MemoryQueue final : public ReadableQueue, public std::enable_shared_from_this<MemoryQueue> {
 public:
  explicit MemoryQueue(const QueueSettings& set);
  ~MemoryQueue() override;
  int64_t Capacity() const override { return cap_; }
  Error Offer(const Context& ctx, const RequestPtr& req) override;
  int64_t Size() const override { return size_.load(std::memory_order_acquire); }
  // Offers waiting for room and not yet woken.
  int64_t BlockedOffers() const;
  // The bytes of the requests held before their body is made
  // (max_unencoded_bytes set), and the offers waiting for them.
  int64_t UnencodedBytes() const { return unencoded_.load(std::memory_order_acquire); }
  int64_t OffersWaitingForBytes() const { return waiting_for_bytes_.load(std::memory_order_acquire); }
  // The bytes held from acceptance until done (max_queued_bytes set).
  int64_t QueuedBytes() const { return queued_bytes_.load(std::memory_order_acquire); }
  std::optional<Item> Read(const Context& ctx) override;
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  // Stops the queue: readers drain what is queued, then get nullopt; later
  // offers are refused. Offers blocked for room are not woken: completions
  // of the drained requests wake them, one each, and they are refused then.
  Error Shutdown(const Context& ctx) override;
  void ReleaseWaiters() override;

 private:
  class Handle;
  class ResultHandle;
  class BytesHold;
  // Waits until b unencoded bytes are reserved (no error), the queue stops
  // or ctx ends.
  Error ReserveBytes(const Context& ctx, int64_t b);
  // Adds b to the unencoded bytes unless that would pass the bound while
  // some are held.
  bool TryReserveBytes(int64_t b);
  // Takes b off the unencoded bytes and wakes the offers waiting for them.
  void ReleaseBytes(int64_t b);
  // Waits until q queued bytes are reserved (no error); refuses without
  // block_on_overflow, or when q alone passes the bound.
  Error ReserveQueued(const Context& ctx, int64_t q);
  bool TryReserveQueued(int64_t q);
  // Adds d (may be negative) to the queued bytes; wakes waiting offers when
  // some came back.
  void AdjustQueued(int64_t d);
  // Wakes every offer waiting for bytes.
  void WakeBytesWaiters();
  void OnDone(Handle& h, const Error& err);
  // Adds s to the size unless that would pass the capacity.
  bool TryReserve(int64_t s);
  // Takes s off the size and wakes one offer blocked for room, if any;
  // `locked`: the caller holds mu_.
  void Release(int64_t s, bool locked);
  // Caller holds mu_: waits until s is reserved (no error), the queue
  // stops or ctx ends; `flush`: a final flush, not let go by
  // ReleaseWaiters and refused as by a full queue when ctx ends.
  Error WaitForRoom(const Context& ctx, std::unique_lock<std::mutex>& lock, int64_t s, bool flush);
  // Caller holds mu_: adds an offer waiting for its result to the list
  // ReleaseWaiters wakes, and takes it out.
  void LinkResultWaiter(ResultHandle* r);
  void UnlinkResultWaiter(ResultHandle* r);
  // Pushes h onto the intake; false once the queue is stopped.
  bool Push(Handle* h);
  // Wakes a waiting reader, if one waits and is not already woken;
  // `locked`: the caller holds mu_.
  void WakeReader(bool locked);
  // Caller holds list_lock_: moves the intake to the list's tail, oldest
  // first.
  void TakeIntake();
  // Caller holds list_lock_: appends a chain of nodes, given newest first.
  void Append(Handle* newest);
  // Takes the list's oldest element, if any; `more`: others are left.
  Handle* Pop(bool& more);
  // Pop, passing over (and dropping) the requests their offers withdrew.
  Handle* PopTaken(bool& more);
  // The intake's value once stopped.
  Handle* Closed() const;

  const exporterhelper::ReferenceCounter* ref_counter_;
  const exporterhelper::Sizer& sizer_;
  const int64_t cap_;
  const bool wait_for_result_;
  const bool block_on_overflow_;
  const int64_t max_unencoded_;
  const int64_t max_queued_;
  // Each on a cache line of its own: offers and completions change them
  // without the mutex, and must not steal the line of the mutex or of each
  // other.
  alignas(64) std::atomic<int64_t> size_{0};
  // The intake: newest first, linked through Handle::next; kClosed once
  // stopped.
  alignas(64) std::atomic<Handle*> intake_{nullptr};
  // Offers between announcing that they wait for room and leaving the
  // wait, and readers between announcing that they wait for an element and
  // leaving the wait; an offer or completion that sees none skips the
  // mutex. Each announcement is made under the mutex and followed by a new
  // look at the size or the intake: the other side either changed what
  // that look sees, or sees the announcement and signals under the mutex,
  // which the waiter holds from its announcement until it waits.
  alignas(64) std::atomic<int64_t> waiting_for_room_{0};
  std::atomic<int64_t> idle_readers_{0};
  // The unencoded bytes held, and the offers waiting for them (announced
  // under mu_ before their next look, like waiting_for_room_).
  alignas(64) std::atomic<int64_t> unencoded_{0};
  std::atomic<int64_t> waiting_for_bytes_{0};
  // The queued bytes.
  std::atomic<int64_t> queued_bytes_{0};
  // Counts every return of bytes (unencoded or queued); the count at which
  // a wait for unencoded bytes last stalled (kNoStall: none since).
  static constexpr uint64_t kNoStall = ~uint64_t{0};
  std::atomic<uint64_t> bytes_returns_{0};
  std::atomic<uint64_t> stalled_at_{kNoStall};
  const std::chrono::nanoseconds bytes_stall_;
  // ReleaseWaiters was called (written under mu_).
  std::atomic<bool> releasing_{false};
  alignas(64) mutable std::mutex mu_;
  std::condition_variable has_more_elements_;
  Cond has_more_space_{mu_};
  std::condition_variable_any has_more_bytes_;
  // The list, oldest first; guarded by list_lock_ (taken after mu_ when
  // both are held). The head is read without the lock only as a hint.
  alignas(64) ListLock list_lock_;
  std::atomic<Handle*> head_{nullptr};
  Handle* tail_ = nullptr;
  // Readers signalled and not yet back from their wait: a reader is woken
  // only while more wait than that.
  int64_t woken_readers_ = 0;
  // The offers waiting for their result (guarded by mu_).
  ResultHandle* result_waiters_ = nullptr;
  // Written under mu_ and list_lock_ (with the intake closed); read without
  // them only to refuse an offer that found no room.
  std::atomic<bool> stopped_{false};
};

// Drives a base queue with consumer tasks, started by Start: a consumer
// that cannot be started (a thread limit) is Start's error, so that no
// offer is taken that no task would read.
class AsyncQueue final : public Queue {
 public:
  AsyncQueue(std::shared_ptr<ReadableQueue> queue, int num_consumers,
             const exporterhelper::ReferenceCounter* ref_counter, ConsumeFunc consume);
  ~AsyncQueue() override;
  int64_t Capacity() const override { return queue_->Capacity(); }
  Error Offer(const Context& ctx, const RequestPtr& req) override { return queue_->Offer(ctx, req); }
  int64_t Size() const override { return queue_->Size(); }
  void ReleaseWaiters() override { queue_->ReleaseWaiters(); }
  std::optional<Stored> KeptForNextStart() const override { return queue_->KeptForNextStart(); }
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  // Stops the base queue, then waits until every consumer task has ended.
  Error Shutdown(const Context& ctx) override;

 private:
  std::shared_ptr<ReadableQueue> queue_;
  int num_consumers_;
  const exporterhelper::ReferenceCounter* ref_counter_;
  ConsumeFunc consume_;
  std::mutex consumers_mu_;
  std::vector<std::jthread> consumers_;
};

// Builds the stack for one exporter and signal: the persistent queue as
// base when a storage ID is set (it needs an encoding), else the memory
// queue.
Result<QueuePtr> NewQueue(const QueueSettings& set, ConsumeFunc consume);

}  // namespace quarnel::queuebatch
