#include "exporter/exporterhelper/queuebatch/queue.h"

#include <latch>

#include "consumer/finalflush.h"
#include "exporter/exporterhelper/queuebatch/persistent_queue.h"
#include "internal/base/thread.h"

namespace quarnel::queuebatch {

Error ErrQueueIsFull() {
  static const Error kErr = Error::Sentinel("sending queue is full");
  return kErr;
}
Error ErrQueueStopped() {
  static const Error kErr = Error::Sentinel("sending queue is stopped");
  return kErr;
}
Error ErrSizeTooLarge() {
  static const Error kErr = Error::Sentinel("element size too large");
  return kErr;
}
Error ErrInvalidSize() {
  static const Error kErr = Error::Sentinel("invalid element size");
  return kErr;
}

namespace {
thread_local DoneGroup* current_done_group = nullptr;
}  // namespace

DoneGroup::DoneGroup() : outer_(current_done_group) { current_done_group = this; }

DoneGroup::~DoneGroup() {
  // Completions these call belong to the outer group (or none), not to
  // this one, which is ending.
  current_done_group = outer_;
  for (auto& part : parts_) part.second->Complete();
}

DoneGroup* DoneGroup::Current() { return current_done_group; }

DoneGroup::Pending* DoneGroup::Find(const void* owner) const {
  for (const auto& part : parts_) {
    if (part.first == owner) return part.second.get();
  }
  return nullptr;
}

void DoneGroup::Add(const void* owner, std::unique_ptr<Pending> pending) {
  parts_.emplace_back(owner, std::move(pending));
}

void Cond::Signal() {
  if (waiting_ == 0) return;
  --waiting_;
  ++tokens_;
  cv_.notify_one();
}

void Cond::Broadcast() {
  if (waiting_ == 0) return;
  tokens_ += waiting_;
  waiting_ = 0;
  cv_.notify_all();
}

Error Cond::Wait(const Context& ctx, std::unique_lock<std::mutex>& lock) {
  ++waiting_;
  if (ctx.Wait(cv_, lock, [this] { return tokens_ > 0; })) {
    --tokens_;
    return {};
  }
  if (waiting_ > 0) {
    --waiting_;  // this waiter withdraws
  } else {
    // A Signal already counted this waiter out: its token is taken here.
    --tokens_;
  }
  Error err = ctx.Err();
  return err ? err : Context::Canceled();
}

// The memory queue's completion handle: gives the request's room back.
// While the request is queued, the handle is also its list node.
class MemoryQueue::Handle : public Done {
 public:
  Handle(std::weak_ptr<MemoryQueue> q, int64_t size, Context ctx, RequestPtr req)
      : queue(std::move(q)), size(size), ctx(std::move(ctx)), req(std::move(req)) {}
  void OnDone(const Error& err) override {
    if (called.exchange(true, std::memory_order_acq_rel)) Misuse("OnDone called twice for one request");
    if (auto q = queue.lock()) q->OnDone(*this, err);
  }

  // Weak: queued items hold their handles, so a strong reference would keep
  // a queue dropped with items still in it alive for ever.
  std::weak_ptr<MemoryQueue> queue;
  const int64_t size;
  // The request's unencoded bytes, with the bound set.
  std::shared_ptr<BytesHold> bytes;
  std::atomic<bool> called{false};
  // While queued: what the reader gets, the queue's share of this handle,
  // and the next node (newer in the list, older in the intake).
  Context ctx;
  RequestPtr req;
  DonePtr self;
  Handle* next = nullptr;
};

// The handle of an offer that waits for the result: hands the result over.
class MemoryQueue::ResultHandle final : public Handle {
 public:
  using Handle::Handle;
  // A reader takes the request, unless its offer withdrew it first (the
  // stop began while it was queued): whichever comes first wins.
  bool Take() {
    int queued = kQueued;
    return state.compare_exchange_strong(queued, kTaken, std::memory_order_acq_rel);
  }
  bool Withdraw() {
    int queued = kQueued;
    return state.compare_exchange_strong(queued, kWithdrawn, std::memory_order_acq_rel);
  }
  bool Taken() const { return state.load(std::memory_order_acquire) == kTaken; }

  static constexpr int kQueued = 0;
  static constexpr int kTaken = 1;
  static constexpr int kWithdrawn = 2;
  std::atomic<int> state{kQueued};
  // Whether the offer still waits for the result (CallerAwaitsResult).
  std::shared_ptr<std::atomic<bool>> awaited;
  // Guarded by the queue's mutex.
  bool has_result = false;
  Error result;
  std::condition_variable_any result_cv;
  // Links in the queue's list of offers waiting for their result.
  ResultHandle* prev_waiter = nullptr;
  ResultHandle* next_waiter = nullptr;
};

// The bytes one request holds in the queue's bounds: its unencoded bytes,
// given back once, when it holds only its body or when it is done,
// whichever comes first; and its queued bytes, its BytesSize until the body
// is made, the body's size from then on, all given back when it is done.
class MemoryQueue::BytesHold {
 public:
  BytesHold(std::weak_ptr<MemoryQueue> q, int64_t unencoded, int64_t queued)
      : queue_(std::move(q)), unencoded_(unencoded), queued_(queued) {}
  // The request holds only its body, of `body` bytes.
  void Encoded(int64_t body) {
    auto q = queue_.lock();
    GiveUnencoded(q.get());
    std::lock_guard lock(mu_);
    if (done_ || encoded_) return;
    encoded_ = true;
    if (q == nullptr || queued_ == 0) return;
    q->AdjustQueued(body - queued_);
    queued_ = body;
  }
  void Done() {
    auto q = queue_.lock();
    GiveUnencoded(q.get());
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    if (q != nullptr && queued_ > 0) q->AdjustQueued(-queued_);
  }

 private:
  void GiveUnencoded(MemoryQueue* q) {
    const int64_t b = unencoded_.exchange(0, std::memory_order_acq_rel);
    if (b != 0 && q != nullptr) q->ReleaseBytes(b);
  }

  std::weak_ptr<MemoryQueue> queue_;
  std::atomic<int64_t> unencoded_;
  std::mutex mu_;
  int64_t queued_;  // guarded by mu_, as are the flags
  bool encoded_ = false;
  bool done_ = false;
};

namespace {

// Carried by the context a request waiting for its result is queued with.
struct ResultAwaited {
  std::shared_ptr<std::atomic<bool>> waiting;
};

}  // namespace

bool CallerAwaitsResult(const Context& ctx) {
  const ResultAwaited* r = ctx.Value<ResultAwaited>();
  return r != nullptr && r->waiting && r->waiting->load(std::memory_order_acquire);
}

namespace {

// Pause instructions (some microseconds) an offer looks for room before it
// waits.
constexpr int kSpins = 1024;

// Holds a ListLock for a scope.
class ListGuard {
 public:
  explicit ListGuard(ListLock& l) : l_(l) { l_.Lock(); }
  ~ListGuard() { l_.Unlock(); }
  ListGuard(const ListGuard&) = delete;
  ListGuard& operator=(const ListGuard&) = delete;

 private:
  ListLock& l_;
};

// Gives up the queue's share of every handle in a chain of nodes.
template <typename H>
void DropChain(H* h) {
  while (h != nullptr) {
    H* next = h->next;
    h->self.reset();  // may free h
    h = next;
  }
}

// A final flush (consumer::WithFinalFlush) waits for room within its
// deadline whatever block_on_overflow says, and is not let go by
// ReleaseWaiters; looked up only where an offer would wait.
bool FinalFlush(const Context& ctx) { return consumer::IsFinalFlush(ctx); }

// What a final flush's wait that ended with its context returns: the room
// it waited for never came.
Error FlushWaitEnded(const Context& ctx, bool flush) {
  if (flush) return ErrQueueIsFull();
  Error err = ctx.Err();
  return err ? err : Context::Canceled();
}

}  // namespace

MemoryQueue::MemoryQueue(const QueueSettings& set)
    : ref_counter_(set.reference_counter),
      sizer_(exporterhelper::NewSizer(set.sizer_type)),
      cap_(set.capacity),
      wait_for_result_(set.wait_for_result),
      block_on_overflow_(set.block_on_overflow),
      max_unencoded_(set.max_unencoded_bytes),
      max_queued_(set.max_queued_bytes),
      bytes_stall_(set.bytes_stall) {}

MemoryQueue::~MemoryQueue() {
  DropChain(head_.load());
  Handle* intake = intake_.load();
  if (intake != Closed()) DropChain(intake);
}

MemoryQueue::Handle* MemoryQueue::Closed() const {
  // Any address that is never a handle's.
  return reinterpret_cast<Handle*>(const_cast<std::atomic<Handle*>*>(&intake_));
}

bool MemoryQueue::TryReserve(int64_t s) {
  int64_t cur = size_.load(std::memory_order_relaxed);
  while (cur + s <= cap_) {
    if (size_.compare_exchange_weak(cur, cur + s)) return true;
  }
  return false;
}

void MemoryQueue::Release(int64_t s, bool locked) {
  size_.fetch_sub(s);
  if (waiting_for_room_.load() == 0) return;
  if (locked) {
    has_more_space_.Signal();
    return;
  }
  std::lock_guard lock(mu_);
  has_more_space_.Signal();
}

Error MemoryQueue::WaitForRoom(const Context& ctx, std::unique_lock<std::mutex>& lock, int64_t s, bool flush) {
  waiting_for_room_.fetch_add(1);
  Error err;
  while (!stopped_.load(std::memory_order_relaxed)) {
    if (TryReserve(s)) break;
    if (!flush && releasing_.load(std::memory_order_relaxed)) {
      err = ErrQueueIsFull();
      break;
    }
    if (has_more_space_.Wait(ctx, lock)) {
      err = FlushWaitEnded(ctx, flush);
      break;
    }
  }
  waiting_for_room_.fetch_sub(1);
  if (!err && stopped_.load(std::memory_order_relaxed)) err = ErrQueueStopped();
  return err;
}

bool MemoryQueue::TryReserveBytes(int64_t b) {
  // Sequentially consistent, against ReleaseBytes's look at the waiters.
  int64_t cur = unencoded_.load();
  while (cur == 0 || cur + b <= max_unencoded_) {
    if (unencoded_.compare_exchange_weak(cur, cur + b)) return true;
  }
  return false;
}

void MemoryQueue::ReleaseBytes(int64_t b) {
  unencoded_.fetch_sub(b);
  bytes_returns_.fetch_add(1);
  WakeBytesWaiters();
}

void MemoryQueue::WakeBytesWaiters() {
  if (waiting_for_bytes_.load() == 0) return;
  // Every waiter looks again: what came back may admit several.
  std::lock_guard lock(mu_);
  has_more_bytes_.notify_all();
}

bool MemoryQueue::TryReserveQueued(int64_t q) {
  // Sequentially consistent, against AdjustQueued's look at the waiters.
  int64_t cur = queued_bytes_.load();
  while (cur + q <= max_queued_) {
    if (queued_bytes_.compare_exchange_weak(cur, cur + q)) return true;
  }
  return false;
}

void MemoryQueue::AdjustQueued(int64_t d) {
  queued_bytes_.fetch_add(d);
  if (d >= 0) return;
  bytes_returns_.fetch_add(1);
  WakeBytesWaiters();
}

Error MemoryQueue::ReserveQueued(const Context& ctx, int64_t q) {
  if (TryReserveQueued(q)) return {};
  const bool flush = q <= max_queued_ && FinalFlush(ctx);
  if ((!block_on_overflow_ && !flush) || q > max_queued_) {
    return stopped_.load(std::memory_order_acquire) ? ErrQueueStopped() : ErrQueueIsFull();
  }
  std::unique_lock lock(mu_);
  waiting_for_bytes_.fetch_add(1);
  bool reserved = false;
  const bool woken = ctx.Wait(has_more_bytes_, lock, [&] {
    if (stopped_.load(std::memory_order_relaxed)) return true;
    if (!flush && releasing_.load(std::memory_order_relaxed)) return true;
    reserved = TryReserveQueued(q);
    return reserved;
  });
  waiting_for_bytes_.fetch_sub(1);
  if (reserved) return {};
  if (woken) return stopped_.load(std::memory_order_relaxed) ? ErrQueueStopped() : ErrQueueIsFull();
  return FlushWaitEnded(ctx, flush);
}

Error MemoryQueue::ReserveBytes(const Context& ctx, int64_t b) {
  // Read before the look at the bytes: a return after it ends the wait.
  uint64_t returns = bytes_returns_.load();
  if (TryReserveBytes(b)) return {};
  const bool flush = FinalFlush(ctx);
  const bool may_stall = !block_on_overflow_ && !flush && bytes_stall_ > std::chrono::nanoseconds::zero();
  // Nothing came back since the last wait stalled: this one would too.
  if (may_stall && stalled_at_.load() == returns) return ErrQueueIsFull();
  std::unique_lock lock(mu_);
  waiting_for_bytes_.fetch_add(1);
  Error err;
  auto stall_at = Context::Clock::now() + bytes_stall_;
  for (;;) {
    if (stopped_.load(std::memory_order_relaxed)) {
      err = ErrQueueStopped();
      break;
    }
    if (!flush && releasing_.load(std::memory_order_relaxed)) {
      err = ErrQueueIsFull();
      break;
    }
    const uint64_t now_returns = bytes_returns_.load();
    if (TryReserveBytes(b)) break;
    if (ctx.Done()) {
      err = FlushWaitEnded(ctx, flush);
      break;
    }
    if (may_stall) {
      if (now_returns != returns) {
        returns = now_returns;
        stall_at = Context::Clock::now() + bytes_stall_;
      } else if (Context::Clock::now() >= stall_at) {
        stalled_at_.store(returns);
        err = ErrQueueIsFull();
        break;
      }
    }
    // Until bytes come back, the queue stops or gives waiters up, the
    // context ends or the wait stalls.
    auto changed = [&] {
      return bytes_returns_.load() != now_returns || stopped_.load(std::memory_order_relaxed) ||
             (!flush && releasing_.load(std::memory_order_relaxed));
    };
    std::optional<Context::Clock::time_point> until = ctx.Deadline();
    if (may_stall && (!until || stall_at < *until)) until = stall_at;
    if (until) {
      has_more_bytes_.wait_until(lock, ctx.StopToken(), *until, changed);
    } else {
      has_more_bytes_.wait(lock, ctx.StopToken(), changed);
    }
  }
  waiting_for_bytes_.fetch_sub(1);
  return err;
}

bool MemoryQueue::Push(Handle* h) {
  Handle* old = intake_.load(std::memory_order_relaxed);
  do {
    if (old == Closed()) return false;
    h->next = old;
  } while (!intake_.compare_exchange_weak(old, h, std::memory_order_seq_cst, std::memory_order_relaxed));
  return true;
}

void MemoryQueue::WakeReader(bool locked) {
  if (idle_readers_.load() == 0) return;
  if (!locked) {
    std::lock_guard lock(mu_);
    WakeReader(/*locked=*/true);
    return;
  }
  if (idle_readers_.load(std::memory_order_relaxed) > woken_readers_) {
    ++woken_readers_;
    has_more_elements_.notify_one();
  }
}

void MemoryQueue::Append(Handle* newest) {
  if (newest == nullptr) return;
  // The chain is newest first: reverse it.
  Handle* oldest = nullptr;
  for (Handle* h = newest; h != nullptr;) {
    Handle* next = h->next;
    h->next = oldest;
    oldest = h;
    h = next;
  }
  if (tail_ != nullptr) {
    tail_->next = oldest;
  } else {
    head_.store(oldest, std::memory_order_relaxed);
  }
  tail_ = newest;
}

void MemoryQueue::TakeIntake() {
  // Only Shutdown closes the intake, holding list_lock_; offers only push.
  Handle* h = intake_.load();
  if (h == nullptr || h == Closed()) return;
  Append(intake_.exchange(nullptr, std::memory_order_acq_rel));
}

MemoryQueue::Handle* MemoryQueue::Pop(bool& more) {
  Handle* h = nullptr;
  {
    ListGuard guard(list_lock_);
    if (head_.load(std::memory_order_relaxed) == nullptr) TakeIntake();
    h = head_.load(std::memory_order_relaxed);
    if (h == nullptr) return nullptr;
    Handle* next = h->next;
    head_.store(next, std::memory_order_relaxed);
    if (next == nullptr) tail_ = nullptr;
    more = next != nullptr;
  }
  h->next = nullptr;
  // The intake's line is the busiest of all: looked at outside the lock.
  if (!more) {
    Handle* intake = intake_.load();
    more = intake != nullptr && intake != Closed();
  }
  return h;
}

Error MemoryQueue::Offer(const Context& ctx, const RequestPtr& req) {
  const int64_t s = sizer_.Sizeof(*req);
  if (s == 0) return {};
  if (s < 0) return ErrInvalidSize();
  if (s > cap_) return ErrSizeTooLarge();
  if (ref_counter_ != nullptr) ref_counter_->Ref(*req);
  auto refuse = [&](Error err) {
    if (ref_counter_ != nullptr) ref_counter_->Unref(*req);
    return err;
  };
  // Once the service began to stop, an offer that would wait for its
  // result is refused before it is queued: its caller sends it again, and
  // taken as well as refused it would be exported twice. A caller that
  // answered its own callers already is not refused: its offer is taken as
  // one that does not wait.
  const bool released = wait_for_result_ && releasing_.load(std::memory_order_acquire);
  const bool answered = released && consumer::AreCallersAnswered(ctx);
  if (released && !answered && !FinalFlush(ctx)) return refuse(ErrQueueStopped());
  bool reserved = TryReserve(s);
  // Looked up only where it matters: an offer that would wait, or one that
  // would wait for its result.
  const bool flush = (!reserved || wait_for_result_) && FinalFlush(ctx);
  const bool awaits = wait_for_result_ && !flush && !answered;
  if (!reserved && !block_on_overflow_ && !flush) {
    return refuse(stopped_.load(std::memory_order_acquire) ? ErrQueueStopped() : ErrQueueIsFull());
  }
  // Room often comes back within microseconds: look for it a moment before
  // waiting for a signal.
  for (int i = 0; !reserved && i < kSpins && !stopped_.load(std::memory_order_relaxed); ++i) {
    ListLock::Pause();
    reserved = TryReserve(s);
  }
  // A context that can neither be cancelled nor expire is kept as it is.
  // A final flush does not wait for its result (below), so its deadline
  // is not the export's.
  const bool detached = !ctx.StopToken().stop_possible() && !ctx.Deadline();
  Context queued_ctx = awaits || detached ? ctx : ctx.WithoutCancel();
  std::shared_ptr<std::atomic<bool>> awaited;
  if (awaits) {
    awaited = std::make_shared<std::atomic<bool>>(true);
    queued_ctx = queued_ctx.WithValue(ResultAwaited{awaited});
  }
  std::shared_ptr<ResultHandle> result;
  DonePtr handle;
  if (wait_for_result_) {
    result = std::make_shared<ResultHandle>(weak_from_this(), s, std::move(queued_ctx), req);
    result->awaited = awaited;
    handle = result;
  } else {
    handle = std::make_shared<Handle>(weak_from_this(), s, std::move(queued_ctx), req);
  }
  if (!reserved) {
    std::unique_lock lock(mu_);
    Error err = stopped_.load(std::memory_order_relaxed) ? ErrQueueStopped() : WaitForRoom(ctx, lock, s, flush);
    if (err) {
      lock.unlock();
      return refuse(err);
    }
  }
  auto* h = static_cast<Handle*>(handle.get());
  const int64_t b = max_unencoded_ > 0 || max_queued_ > 0 ? req->BytesSize() : 0;
  const int64_t queued = max_queued_ > 0 ? b : 0;
  if (queued > 0) {
    if (Error err = ReserveQueued(ctx, queued)) {
      Release(s, /*locked=*/false);
      return refuse(err);
    }
  }
  const int64_t unencoded = max_unencoded_ > 0 ? b : 0;
  if (unencoded > 0) {
    // Waits whatever block_on_overflow says, while an encoding is coming:
    // the caller is held back, its data is not refused.
    if (Error err = ReserveBytes(ctx, unencoded)) {
      // Its own reservation back: no request gave bytes back.
      if (queued > 0) {
        queued_bytes_.fetch_sub(queued);
        WakeBytesWaiters();
      }
      Release(s, /*locked=*/false);
      return refuse(err);
    }
  }
  if (unencoded > 0 || queued > 0) {
    h->bytes = std::make_shared<BytesHold>(weak_from_this(), unencoded, queued);
    req->OnEncoded([bytes = h->bytes](int64_t body) { bytes->Encoded(body); });
  }
  h->self = std::move(handle);
  if (!Push(h)) {
    if (h->bytes) h->bytes->Done();
    h->self.reset();
    Release(s, /*locked=*/false);
    return refuse(ErrQueueStopped());
  }
  WakeReader(/*locked=*/false);
  // A final flush is done once queued: its export's failure is logged by
  // the consumer, and its caller has nothing to do about it.
  if (!awaits) return {};
  // Either may be taken when both are ready; the request stays queued and
  // is exported when the caller's context ends first. When the service
  // begins to stop (ReleaseWaiters) a request still queued is withdrawn: it
  // is never handed out, and its caller learns that it was not taken and
  // holds the only copy (it may send it again). One a reader took already
  // is being exported, and its caller waits for how that ends (the drain
  // at stop bounds the export). A caller that answered its own callers
  // already learns at once that its request was taken, and it stays queued.
  const bool callers_answered = consumer::AreCallersAnswered(ctx);
  std::unique_lock lock(mu_);
  auto ready = [&] {
    if (result->has_result) return true;
    if (!releasing_.load(std::memory_order_relaxed)) return false;
    return callers_answered || !result->Taken();
  };
  for (;;) {
    bool woken = ready();
    if (!woken) {
      LinkResultWaiter(result.get());
      woken = ctx.Wait(result->result_cv, lock, ready);
      UnlinkResultWaiter(result.get());
    }
    if (result->has_result) return result->result;
    if (!woken || callers_answered) {
      // The result has no reader any more: a failure of the export is the
      // queue's to count.
      awaited->store(false, std::memory_order_release);
      if (woken) return {};
      Error cerr = ctx.Err();
      return cerr ? cerr : Context::Canceled();
    }
    if (result->Withdraw()) break;
    // A reader took it meanwhile: its result is awaited.
  }
  lock.unlock();
  // Withdrawn: its room and bytes come back now; the reader that meets it
  // drops it.
  if (h->bytes) h->bytes->Done();
  Release(s, /*locked=*/false);
  return refuse(ErrQueueStopped());
}

void MemoryQueue::LinkResultWaiter(ResultHandle* r) {
  r->prev_waiter = nullptr;
  r->next_waiter = result_waiters_;
  if (result_waiters_ != nullptr) result_waiters_->prev_waiter = r;
  result_waiters_ = r;
}

void MemoryQueue::UnlinkResultWaiter(ResultHandle* r) {
  if (r->prev_waiter != nullptr) {
    r->prev_waiter->next_waiter = r->next_waiter;
  } else {
    result_waiters_ = r->next_waiter;
  }
  if (r->next_waiter != nullptr) r->next_waiter->prev_waiter = r->prev_waiter;
  r->prev_waiter = r->next_waiter = nullptr;
}

int64_t MemoryQueue::BlockedOffers() const {
  std::lock_guard lock(mu_);
  return has_more_space_.Waiting();
}

MemoryQueue::Handle* MemoryQueue::PopTaken(bool& more) {
  for (;;) {
    Handle* h = Pop(more);
    if (h == nullptr || !wait_for_result_ || static_cast<ResultHandle*>(h)->Take()) return h;
    // Withdrawn by its offer: its room is back already.
    h->self.reset();  // may free h
  }
}

std::optional<ReadableQueue::Item> MemoryQueue::Read(const Context&) {
  auto item_of = [](Handle* h) {
    DonePtr done = std::move(h->self);
    return Item{std::move(h->ctx), std::move(h->req), std::move(done)};
  };
  // More is left after an element is taken: another reader takes it. The
  // list changed before the look at the waiting readers (see idle_readers_,
  // whose announcement comes before a look at the list).
  bool more = false;
  if (Handle* h = PopTaken(more)) {
    if (more) WakeReader(/*locked=*/false);
    return item_of(h);
  }
  std::unique_lock lock(mu_);
  for (;;) {
    if (Handle* h = PopTaken(more)) {
      if (more) WakeReader(/*locked=*/true);
      lock.unlock();
      return item_of(h);
    }
    // Shutdown moved the intake to the list, under mu_: the look above saw
    // all there is.
    if (stopped_.load(std::memory_order_relaxed)) return std::nullopt;
    // No watch for elements before the sleep: on a loaded or single core
    // it takes the time of the thread that would offer one, and the log
    // paths ran as fast without it.
    idle_readers_.fetch_add(1);
    // Looked at again after the announcement (see idle_readers_).
    bool empty = false;
    {
      ListGuard guard(list_lock_);
      empty = head_.load(std::memory_order_relaxed) == nullptr && intake_.load() == nullptr;
    }
    if (empty) {
      has_more_elements_.wait(lock);
      // A spurious wake may take the count of the reader actually woken;
      // that one then finds the element taken and waits again.
      if (woken_readers_ > 0) --woken_readers_;
    }
    idle_readers_.fetch_sub(1);
  }
}

void MemoryQueue::OnDone(Handle& h, const Error& err) {
  if (h.bytes) h.bytes->Done();
  if (!wait_for_result_) {
    Release(h.size, /*locked=*/false);
    return;
  }
  std::lock_guard lock(mu_);
  Release(h.size, /*locked=*/true);
  auto& rh = static_cast<ResultHandle&>(h);
  rh.result = err;
  rh.has_result = true;
  rh.result_cv.notify_all();
}

Error MemoryQueue::Shutdown(const Context&) {
  std::lock_guard lock(mu_);
  if (!stopped_.load(std::memory_order_relaxed)) {
    // Closing the intake refuses later pushes; what it held is drained.
    ListGuard guard(list_lock_);
    Append(intake_.exchange(Closed(), std::memory_order_acq_rel));
    stopped_.store(true, std::memory_order_release);
  }
  has_more_elements_.notify_all();
  has_more_bytes_.notify_all();
  return {};
}

void MemoryQueue::ReleaseWaiters() {
  std::lock_guard lock(mu_);
  releasing_.store(true);
  has_more_space_.Broadcast();
  has_more_bytes_.notify_all();
  for (ResultHandle* r = result_waiters_; r != nullptr; r = r->next_waiter) r->result_cv.notify_all();
}

namespace {

// Gives up the queue's reference of a request once its export has ended.
class ReleasingDone final : public Done {
 public:
  ReleasingDone(DonePtr inner, RequestPtr req, const exporterhelper::ReferenceCounter* rc)
      : inner_(std::move(inner)), req_(std::move(req)), rc_(rc) {}
  void OnDone(const Error& err) override {
    inner_->OnDone(err);
    rc_->Unref(*req_);
  }

 private:
  DonePtr inner_;
  RequestPtr req_;
  const exporterhelper::ReferenceCounter* rc_;
};

}  // namespace

AsyncQueue::AsyncQueue(std::shared_ptr<ReadableQueue> queue, int num_consumers,
                       const exporterhelper::ReferenceCounter* ref_counter, ConsumeFunc consume)
    : queue_(std::move(queue)),
      num_consumers_(num_consumers),
      ref_counter_(ref_counter),
      consume_(std::move(consume)) {}

AsyncQueue::~AsyncQueue() { (void)Shutdown(Context::Background()); }  // Shutdown never fails for started queues

Error AsyncQueue::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  if (Error err = queue_->Start(ctx, host)) return err;
  std::vector<std::jthread> started;
  std::latch running(num_consumers_);
  for (int i = 0; i < num_consumers_; ++i) {
    Result<std::jthread> t = StartThread("export-queue", [this, &running] {
      running.count_down();
      while (auto item = queue_->Read(Context::Background())) {
        DonePtr done = item->done;
        if (ref_counter_ != nullptr) done = std::make_shared<ReleasingDone>(std::move(done), item->req, ref_counter_);
        consume_(item->ctx, item->req, std::move(done));
      }
    });
    if (!t.ok()) {
      // The consumers made so far end with the base queue's stop; nothing
      // was offered yet.
      Error err = Errorf("cannot start the sending queue's consumers: {}", t.error());
      for (int j = i; j < num_consumers_; ++j) running.count_down();
      running.wait();
      (void)queue_->Shutdown(ctx);  // the memory queue's stop cannot fail; the start error is what counts
      started.clear();              // joins them
      return err;
    }
    started.push_back(std::move(t.value()));
  }
  running.wait();
  std::lock_guard lock(consumers_mu_);
  consumers_ = std::move(started);
  return {};
}

Error AsyncQueue::Shutdown(const Context& ctx) {
  std::vector<std::jthread> consumers;
  {
    std::lock_guard lock(consumers_mu_);
    consumers = std::move(consumers_);
    consumers_.clear();
  }
  Error err = queue_->Shutdown(ctx);
  for (auto& t : consumers) {
    if (t.joinable()) t.join();
  }
  return err;
}

namespace {

// Counts what the sending queue takes and refuses; reports its size and
// capacity.
class ObsQueue final : public Queue {
 public:
  ObsQueue(QueuePtr delegate, exporterhelper::TelemetryBuilderPtr tb, const QueueSettings& set)
      : delegate_(std::move(delegate)), tb_(std::move(tb)) {
    const telemetry::AttributeSet metric_attr = {{"exporter", set.id.String()}};
    enqueue_size_ = tb_->exporter_enqueue_size.Bind(metric_attr);
    enqueue_size_bytes_ = tb_->exporter_enqueue_size_bytes.Bind(metric_attr);
    const exporterhelper::CounterInstrument* failed = nullptr;
    if (set.signal == "traces") failed = &tb_->exporter_enqueue_failed_spans;
    if (set.signal == "metrics") failed = &tb_->exporter_enqueue_failed_metric_points;
    if (set.signal == "logs") failed = &tb_->exporter_enqueue_failed_log_records;
    if (set.signal == "profiles") failed = &tb_->exporter_enqueue_failed_profile_samples;
    if (failed != nullptr) enqueue_failed_ = failed->Bind(metric_attr);
    tracer_ = set.telemetry.tracer_provider->GetTracer(exporterhelper::kScopeName);
  }

  int64_t Capacity() const override { return delegate_->Capacity(); }
  int64_t Size() const override { return delegate_->Size(); }
  void ReleaseWaiters() override { delegate_->ReleaseWaiters(); }
  std::optional<Stored> KeptForNextStart() const override { return delegate_->KeptForNextStart(); }
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    return delegate_->Start(ctx, host);
  }
  Error Shutdown(const Context& ctx) override {
    Error err = delegate_->Shutdown(ctx);
    tb_->Shutdown();
    return err;
  }

  Error Offer(const Context& ctx, const RequestPtr& req) override {
    const int64_t n = req->ItemsCount();
    enqueue_size_->Record(n);
    if (enqueue_size_bytes_->Enabled()) enqueue_size_bytes_->Record(req->BytesSize());
    telemetry::Span span = tracer_->Start(ctx, "exporter/enqueue");
    Error err = delegate_->Offer(ctx, req);
    span.End();
    // The caller's span learns whether the queue took its request.
    telemetry::SpanFromContext(ctx).AddEvent(err ? "Failed to enqueue item." : "Enqueued item.");
    if (err && enqueue_failed_) enqueue_failed_->Add(n);
    return err;
  }

 private:
  QueuePtr delegate_;
  exporterhelper::TelemetryBuilderPtr tb_;
  std::shared_ptr<telemetry::Histogram<int64_t>> enqueue_size_;
  std::shared_ptr<telemetry::Histogram<int64_t>> enqueue_size_bytes_;
  std::shared_ptr<telemetry::Counter<int64_t>> enqueue_failed_;
  std::shared_ptr<telemetry::Tracer> tracer_;
};

}  // namespace

Result<QueuePtr> NewQueue(const QueueSettings& set, ConsumeFunc consume) {
  std::shared_ptr<ReadableQueue> base;
  if (set.storage_id) {
    if (!set.encoding) return Error::New("persistent queue needs an encoding");
    base = std::make_shared<PersistentQueue>(set);
  } else {
    base = std::make_shared<MemoryQueue>(set);
  }
  auto async = std::make_shared<AsyncQueue>(base, set.num_consumers, set.reference_counter, std::move(consume));
  auto tb = exporterhelper::TelemetryBuilder::New(set.telemetry);
  if (!tb.ok()) return tb.error();
  const telemetry::AttributeSet attrs = {{"exporter", set.id.String()}, {"data_type", set.signal}};
  std::weak_ptr<Queue> weak = async;
  if (Error err = tb.value()->RegisterExporterQueueSizeCallback(
          [weak, attrs](const Context&, exporterhelper::ObserverInt64& o) -> Error {
            if (auto q = weak.lock()) o.Observe(q->Size(), attrs);
            return {};
          })) {
    return err;
  }
  if (Error err = tb.value()->RegisterExporterQueueCapacityCallback(
          [weak, attrs](const Context&, exporterhelper::ObserverInt64& o) -> Error {
            if (auto q = weak.lock()) o.Observe(q->Capacity(), attrs);
            return {};
          })) {
    tb.value()->Shutdown();
    return err;
  }
  return QueuePtr(std::make_shared<ObsQueue>(async, tb.value(), set));
}

}  // namespace quarnel::queuebatch
