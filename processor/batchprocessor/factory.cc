#include "processor/batchprocessor/factory.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/client.h"
#include "consumer/consumererror/consumererror.h"
#include "consumer/durable.h"
#include "consumer/finalflush.h"
#include "consumer/tdatabatch/tdatabatch.h"
#include "internal/base/loss_log.h"
#include "internal/base/thread.h"
#include "processor/batchprocessor/shard_queue.h"
#include "processor/batchprocessor/split.h"
#include "processor/batchprocessor/telemetry.h"

namespace quarnel::batchprocessor {

const component::Type& ComponentType() {
  static const component::Type type = component::MustNewType("batch");
  return type;
}

namespace {

using Clock = std::chrono::steady_clock;

// The signal-specific steps of the pending batch.
template <class B>
struct Signal;
template <>
struct Signal<tlog::Logs> {
  static auto Resources(const tlog::Logs& b) { return b.ResourceLogs(); }
  static tlog::Logs Split(int64_t n, const tlog::Logs& b) { return SplitLogs(n, b); }
};
template <>
struct Signal<ttrace::Traces> {
  static auto Resources(const ttrace::Traces& b) { return b.ResourceSpans(); }
  static ttrace::Traces Split(int64_t n, const ttrace::Traces& b) { return SplitTraces(n, b); }
};
template <>
struct Signal<tmetric::Metrics> {
  static auto Resources(const tmetric::Metrics& b) { return b.ResourceMetrics(); }
  static tmetric::Metrics Split(int64_t n, const tmetric::Metrics& b) { return SplitMetrics(n, b); }
};

const Error& CardinalityLimitError() {
  static const Error err = consumererror::NewPermanent(Error::Sentinel("too many batcher metadata-value combinations"));
  return err;
}

// The refusals of a caller that found no room in a shard's queue; neither
// is permanent, so the caller may send its batch again.
const Error& ErrStopping() {
  static const Error err = Error::Sentinel("the batch processor is stopping");
  return err;
}
const Error& ErrQueueFull() {
  static const Error err = Error::Sentinel("the batch processor's queue is full");
  return err;
}

// Marks in the high bits of a shard's gate; the low bits count the callers
// inside Offer.
constexpr uint32_t kGateClosing = 1U << 30;  // an idle check is deciding
constexpr uint32_t kGateRemoved = 1U << 31;  // taken out; callers look again

// A caller waiting until its items were handed on (when the next consumer
// is durable). The runner notes a failed send of any of them, then finishes
// it once the last of them went out.
class HandOff {
 public:
  void Note(const Error& err) {
    if (err && !err_) err_ = err;
  }
  void Finish() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_one();
  }
  Error Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    return err_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Error err_;
};

// An incoming batch with its item count, counted on the caller's thread
// (whose cache holds the batch) rather than by the shard's runner, and so
// its protobuf size while the bytes histogram is on (-1: not measured).
template <class B>
struct Incoming {
  B batch;
  int64_t items = 0;
  HandOff* hand_off = nullptr;  // the waiting caller, if any
  int64_t bytes = -1;
};

// A waiting caller's items in the shard's pending batch: positions
// [first, end) in the count of all items the shard ever took, and its batch
// (emptied into the pending one), which a refused send gives them back to.
template <class B>
struct Waiting {
  HandOff* hand_off;
  int64_t first;
  int64_t end;
  B batch;
};

// One shard: its queue of incoming batches, the pending batch and the timer.
template <class B>
struct Shard {
  using TimerMap = std::multimap<Clock::time_point, std::shared_ptr<Shard>>;

  Shard(std::string k, Context ctx, size_t capacity, Clock::time_point now)
      : key(std::move(k)), export_ctx(std::move(ctx)), queue(capacity), last_active(now) {}

  const std::string key;
  const Context export_ctx;
  ShardQueue<Incoming<B>> queue;

  // Set by whoever puts the shard into the ready list; cleared by its runner
  // when nothing is left to do. While set, one worker runs the shard or it
  // waits in the ready list.
  std::atomic<bool> scheduled{false};
  // The timer ran out and no run has seen it yet.
  std::atomic<bool> timer_due{false};
  std::atomic<uint32_t> gate{0};
  // The pending count at the end of the last run.
  std::atomic<int64_t> pending_seen{0};
  // Callers that wait for their items to be handed on (the next consumer is
  // durable) and are not finished yet: counted before their batch is
  // queued, by the caller; finished by the runner, which counts them out.
  std::atomic<int64_t> callers{0};

  // The armed timer is the send timer (items are pending), not the idle
  // check. Written under the scheduler lock, read by the shard's runner.
  std::atomic<bool> send_timer{false};

  // The runner's send is refused and tried again (the next consumer is not
  // durable): callers that find no room are refused with `refusal` rather
  // than held while the refusal lasts.
  std::atomic<bool> refusing{false};
  std::mutex refusal_mu;
  Error refusal;  // under refusal_mu

  // Guarded by the processor's scheduler lock.
  bool timer_armed = false;
  typename TimerMap::iterator timer;
  uint64_t tickets_seen = 0;      // the queue's tickets at the last timer
  Clock::time_point last_active;  // when a timer last saw new tickets

  // Touched only by the shard's runner (or by Stop once the workers have
  // ended).
  B pending = consumer::BatchTraits<B>::New();
  int64_t count = 0;
  // The pending batch's protobuf size: the sum of its incoming batches'
  // (their resource entries are appended whole), -1 once one was not
  // measured or a split cut one.
  int64_t pending_bytes = 0;
  int64_t taken_total = 0;  // items ever added to pending
  int64_t sent_total = 0;   // items ever taken out of it by a send
  std::deque<Waiting<B>> waiting;
};

template <class B>
class BatchProcessor final : public processor::Processor<B>,
                             public consumer::DurableConsumer,
                             public component::StopListener,
                             public std::enable_shared_from_this<BatchProcessor<B>> {
  using ShardPtr = std::shared_ptr<Shard<B>>;
  using Traits = consumer::BatchTraits<B>;

  // How long a worker that ran out of work looks for more before it sleeps
  // (at most max_spinners_ workers look at once): first for more batches of
  // the shard it ran, while no other shard waits, then for any ready shard.
  static constexpr std::chrono::microseconds kIdleSpin{50};
  // Slots of a shard queue: one per CPU the process may run on, and at
  // least this many. With fewer, callers on one CPU wait for the shard's
  // runner after almost every batch (a hand-off on one core took twice as
  // long with one slot, bench/batchprocessor).
  static constexpr size_t kMinQueueSlots = 4;
  // How long the sends made while the processor stops may wait for room in
  // a sending queue when the shutdown's context has no deadline of its own.
  static constexpr std::chrono::seconds kFinalFlushBound{1};

 public:
  BatchProcessor(const Config& cfg, const Options& opts, const component::CreateSettings& set,
                 consumer::ConsumerPtr<B> next)
      : logger_(set.telemetry.logger),
        losses_(LossLog::New(logger_)),
        next_(std::move(next)),
        timeout_(cfg.timeout),
        send_batch_size_(cfg.send_batch_size),
        send_batch_max_size_(cfg.send_batch_max_size),
        has_timer_(cfg.timeout.count() != 0 && cfg.send_batch_size != 0),
        limit_(cfg.metadata_cardinality_limit),
        ceiling_(opts.shard_ceiling),
        idle_ttl_(opts.idle_shard_ttl),
        room_wait_(opts.room_wait),
        queue_capacity_(std::max(kMinQueueSlots, UsableCPUs())),
        durable_(consumer::IsDurable(next_.get())) {
    for (const std::string& k : cfg.metadata_keys) keys_.push_back(Lower(k));
    std::sort(keys_.begin(), keys_.end());
    if (keys_.empty()) {
      single_ = std::make_shared<Shard<B>>("", ExportContext(client::Info{}), queue_capacity_, Clock::now());
      workers_n_ = 1;
    } else {
      workers_n_ = opts.workers != 0 ? opts.workers : queue_capacity_;
    }
    max_spinners_ = std::max<size_t>(1, workers_n_ / 4);
  }

  ~BatchProcessor() override {
    Stop();
    if (telemetry_) telemetry_->Withdraw();
  }

  Error Init(const component::CreateSettings& set) {
    std::weak_ptr<BatchProcessor> weak = this->weak_from_this();
    Result<std::unique_ptr<BatchProcessorTelemetry>> t = BatchProcessorTelemetry::New(set, [weak]() -> int64_t {
      auto p = weak.lock();
      return p ? p->CurrentMetadataCardinality() : 0;
    });
    if (!t.ok()) return Errorf("error creating batch processor telemetry: {}", t.error());
    telemetry_ = std::move(t).value();
    return {};
  }

  consumer::Capabilities Capabilities() const override { return {.mutates_data = true}; }
  // With a durable next consumer, callers wait for the hand-off.
  bool Durable() const override { return durable_; }

  Error Start(const Context&, const std::shared_ptr<component::Host>&) override {
    std::lock_guard lock(mu_);
    if (started_ || stopping_) return {};
    started_ = true;
    if (single_) ArmTimer(single_, Clock::now(), false);
    for (size_t i = 0; i < workers_n_; ++i) {
      // A worker that cannot be started fails the start; Shutdown ends the
      // ones made.
      Result<std::jthread> t = StartThread("batch-worker", [this] { WorkerLoop(); });
      if (!t.ok()) return Errorf("cannot start the batch processor: {}", t.error());
      workers_.push_back(std::move(t.value()));
    }
    return {};
  }

  // The sends made while stopping (what the queues still held, and the
  // pending items) are final flushes (consumer::WithFinalFlush): a full
  // sending queue lets them wait for room until ctx's deadline, or for
  // kFinalFlushBound without one; what still finds none is refused by it,
  // counted and logged.
  Error Shutdown(const Context& ctx) override {
    Stop(ctx);
    losses_->Flush();
    return {};
  }

  // The service begins to stop, and the components before this one are
  // shut down first: a caller waiting for room in a shard's queue would
  // hold their shutdown for as long as the next consumer does not take
  // what the shard sends. Every caller that waits for room, or would, is
  // refused from now on ("the batch processor is stopping"); a caller that
  // finds room is still taken, and what was taken goes out at Shutdown.
  void StopBegins() override {
    releasing_.store(true, std::memory_order_release);
    const std::vector<ShardPtr> all = Shards();
    for (const ShardPtr& s : all) s->queue.WakeAll();
  }

  Error Consume(const Context& ctx, B batch) override {
    // A durable next consumer: the caller waits until its items were handed
    // on and learns whether that failed. Once stopping, nothing would hand
    // them on, so they go straight through.
    HandOff hand_off;
    HandOff* wait = nullptr;
    if (durable_) {
      if (stop_.load(std::memory_order_acquire)) return next_->Consume(Context::Background(), std::move(batch));
      wait = &hand_off;
    }
    Traits::Ref(batch);
    const int64_t items = Traits::ItemCount(batch);
    const int64_t bytes = telemetry_->BytesEnabled() ? Traits::ProtoSize(batch) : -1;
    if (single_) {
      Error refused;
      if (Offer(single_, batch, items, bytes, wait, refused) == Offered::kRefused) {
        Traits::Unref(batch);
        return refused;
      }
      return wait != nullptr ? wait->Wait() : Error();
    }
    std::vector<std::vector<std::string>> values;
    values.reserve(keys_.size());
    client::Info info = client::FromContext(ctx);
    std::string key;
    for (const std::string& k : keys_) {
      values.push_back(info.metadata.Get(k));
      key += std::to_string(values.back().size());
      key += ':';
      for (const std::string& v : values.back()) {
        key += std::to_string(v.size());
        key += ':';
        key += v;
      }
    }
    for (;;) {
      ShardPtr shard;
      {
        std::shared_lock lock(map_mu_);
        auto it = shards_.find(key);
        if (it != shards_.end()) shard = it->second;
      }
      if (!shard) {
        std::unique_lock lock(map_mu_);
        auto it = shards_.find(key);
        if (it != shards_.end()) {
          shard = it->second;
        } else {
          if ((limit_ != 0 && shards_.size() >= limit_) || shards_.size() >= ceiling_) {
            lock.unlock();
            Traits::Unref(batch);
            return CardinalityLimitError();
          }
          std::map<std::string, std::vector<std::string>> md;
          for (size_t i = 0; i < keys_.size(); ++i) md[keys_[i]] = values[i];
          client::Info info_out;
          info_out.metadata = client::NewMetadata(std::move(md));
          shard = std::make_shared<Shard<B>>(key, ExportContext(std::move(info_out)), queue_capacity_, Clock::now());
          shards_.emplace(key, shard);
          std::lock_guard sched(mu_);
          ArmTimer(shard, shard->last_active, false);
        }
      }
      Error refused;
      switch (Offer(shard, batch, items, bytes, wait, refused)) {
        case Offered::kTaken: return wait != nullptr ? wait->Wait() : Error();
        case Offered::kRefused: Traits::Unref(batch); return refused;
        case Offered::kRemoved: break;
      }
      Erase(shard);  // removed while idle: make a new one
    }
  }

  int64_t CurrentMetadataCardinality() const {
    if (single_) return 1;
    std::shared_lock lock(map_mu_);
    return static_cast<int64_t>(shards_.size());
  }

  // Every shard as it stands now.
  std::vector<ShardPtr> Shards() const {
    std::vector<ShardPtr> all;
    if (single_) {
      all.push_back(single_);
    } else {
      std::shared_lock lock(map_mu_);
      for (const auto& [k, s] : shards_) all.push_back(s);
    }
    return all;
  }

 private:
  // The shard's export context: its client metadata, and, before a next
  // consumer that is not durable (this processor answered its callers, and
  // holds their only copy), the mark that says so
  // (consumer::WithCallersAnswered).
  Context ExportContext(client::Info info) const {
    Context ctx = client::NewContext(Context::Background(), std::move(info));
    return durable_ ? ctx : consumer::WithCallersAnswered(ctx);
  }

  enum class Offered { kTaken, kRemoved, kRefused };

  // Puts the batch into the shard's queue, waiting while it is full, and
  // makes sure the shard will run. Removed: the shard was removed. Refused
  // (with the reason in `refused`): no room came within room_wait_, or the
  // shard's send is refused, or the stop began. Unless taken, the batch is
  // left as it was.
  Offered Offer(const ShardPtr& s, B& batch, int64_t items, int64_t bytes, HandOff* wait, Error& refused) {
    if (!single_ && !Enter(*s)) return Offered::kRemoved;
    if (wait != nullptr) s->callers.fetch_add(1, std::memory_order_seq_cst);
    Incoming<B> in{std::move(batch), items, wait, bytes};
    const bool taken = s->queue.PushUnless(in, Clock::now() + room_wait_, [&] {
      return releasing_.load(std::memory_order_acquire) || s->refusing.load(std::memory_order_acquire);
    });
    if (taken) {
      Schedule(s);
    } else {
      batch = std::move(in.batch);
      if (wait != nullptr) s->callers.fetch_sub(1, std::memory_order_seq_cst);
    }
    if (!single_) s->gate.fetch_sub(1, std::memory_order_release);
    if (taken) return Offered::kTaken;
    refused = Refusal(*s);
    return Offered::kRefused;
  }

  // Why a caller found no room.
  Error Refusal(Shard<B>& s) const {
    if (releasing_.load(std::memory_order_acquire)) return ErrStopping();
    if (s.refusing.load(std::memory_order_acquire)) {
      std::lock_guard lock(s.refusal_mu);
      if (s.refusal) return s.refusal;
    }
    return ErrQueueFull();
  }

  // Counts a caller into the shard unless it is removed; waits out an idle
  // check that is deciding.
  static bool Enter(Shard<B>& s) {
    for (;;) {
      const uint32_t g = s.gate.fetch_add(1, std::memory_order_acq_rel);
      if ((g & (kGateClosing | kGateRemoved)) == 0) return true;
      s.gate.fetch_sub(1, std::memory_order_relaxed);
      if ((g & kGateRemoved) != 0) return false;
      while ((s.gate.load(std::memory_order_acquire) & kGateClosing) != 0) SpinPause();
    }
  }

  // After a push: puts the shard into the ready list unless it is there or
  // running. The fence pairs with the one in Run: either the runner sees
  // the pushed batch, or this sees the shard released.
  void Schedule(const ShardPtr& s) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (s->scheduled.load(std::memory_order_relaxed) || s->scheduled.exchange(true, std::memory_order_acq_rel)) return;
    std::lock_guard lock(mu_);
    PostLocked(s);
  }

  // Under mu_: the shard, scheduled, joins the ready list. A sleeping worker
  // is woken only when the spinning ones are fewer than the ready shards.
  void PostLocked(const ShardPtr& s) {
    ready_.push_back(s);
    ready_n_.store(ready_.size(), std::memory_order_relaxed);
    if (sleepers_ > 0 && ready_.size() > spinners_.load(std::memory_order_relaxed)) work_cv_.notify_one();
  }

  void Erase(const ShardPtr& s) {
    std::unique_lock lock(map_mu_);
    auto it = shards_.find(s->key);
    if (it != shards_.end() && it->second == s) shards_.erase(it);
  }

  // Under mu_. The shard's timer: the send timer while items are pending
  // (pending), else (several shards) the idle check; a single shard with
  // nothing pending has none, so an idle pipeline does not wake.
  void ArmTimer(const ShardPtr& s, Clock::time_point now, bool pending) {
    if (s->timer_armed) timers_.erase(s->timer);
    s->timer_armed = false;
    s->send_timer.store(false, std::memory_order_relaxed);
    NoteNextTimer();
    Clock::time_point at;
    if (has_timer_ && pending) {
      at = now + std::chrono::duration_cast<Clock::duration>(timeout_);
      s->send_timer.store(true, std::memory_order_relaxed);
    } else if (!single_) {
      // Never at or before now: a busy shard whose idle time has passed
      // would otherwise fire again at once, for ever, under the lock.
      const auto ttl = std::chrono::duration_cast<Clock::duration>(idle_ttl_);
      at = s->last_active + ttl;
      if (at <= now) at = now + std::max(ttl, Clock::duration(std::chrono::milliseconds(1)));
    } else {
      return;
    }
    s->timer = timers_.emplace(at, s);
    s->timer_armed = true;
    if (s->timer == timers_.begin()) {
      NoteNextTimer();
      work_cv_.notify_one();  // a worker may wait for a later one
    }
  }

  // Under mu_, after the timer map changed: publishes its first expiry to
  // runners and spinning workers.
  void NoteNextTimer() {
    next_timer_.store(timers_.empty() ? Clock::time_point::max() : timers_.begin()->first, std::memory_order_relaxed);
  }

  bool TimerDue() const { return Clock::now() >= next_timer_.load(std::memory_order_relaxed); }

  // Under mu_: the shard's timer ran out. Returns true when the shard was
  // idle for long enough and is now removed.
  bool OnTimer(const ShardPtr& s, Clock::time_point now) {
    s->timer_armed = false;
    const bool send = s->send_timer.exchange(false, std::memory_order_relaxed);
    if (!single_ && TryRemove(*s, now)) return true;
    if (send) {
      s->timer_due.store(true, std::memory_order_release);
      if (!s->scheduled.exchange(true, std::memory_order_acq_rel)) PostLocked(s);
    } else {
      ArmTimer(s, now, false);
    }
    return false;
  }

  // Under mu_: removes the shard when no batch came since the timer before
  // last idle_ttl_ ago and nothing is queued, pending or running. Callers
  // are held at the gate while this decides, so none can slip a batch into
  // a shard that goes.
  bool TryRemove(Shard<B>& s, Clock::time_point now) {
    const uint64_t tickets = s.queue.Tickets();
    if (tickets != s.tickets_seen) {
      s.tickets_seen = tickets;
      s.last_active = now;
      return false;
    }
    if (now - s.last_active < idle_ttl_) return false;
    uint32_t open = 0;
    if (!s.gate.compare_exchange_strong(open, kGateClosing, std::memory_order_acq_rel)) return false;
    const bool idle = !s.scheduled.load(std::memory_order_acquire) && s.queue.Empty() &&
                      s.pending_seen.load(std::memory_order_relaxed) == 0 && s.queue.Tickets() == tickets;
    if (idle) s.gate.fetch_or(kGateRemoved, std::memory_order_acq_rel);
    s.gate.fetch_and(~kGateClosing, std::memory_order_release);
    return idle;
  }

  void WorkerLoop() {
    std::vector<Incoming<B>> taken;
    taken.reserve(queue_capacity_);
    bool looked = false;  // spun for work since the last run, and found none
    std::unique_lock lock(mu_);
    for (;;) {
      const Clock::time_point now = Clock::now();
      std::vector<ShardPtr> removed;
      while (!stopping_ && !timers_.empty() && timers_.begin()->first <= now) {
        ShardPtr s = timers_.begin()->second;
        timers_.erase(timers_.begin());
        NoteNextTimer();
        if (OnTimer(s, now)) removed.push_back(std::move(s));
      }
      if (!removed.empty()) {
        lock.unlock();
        for (const ShardPtr& s : removed) Erase(s);
        removed.clear();
        lock.lock();
        continue;
      }
      if (!ready_.empty()) {
        ShardPtr s = std::move(ready_.front());
        ready_.pop_front();
        ready_n_.store(ready_.size(), std::memory_order_relaxed);
        lock.unlock();
        looked = Run(s, taken);
        s.reset();
        lock.lock();
        continue;
      }
      if (stopping_) return;
      // A copy: the timer entry may be erased by another worker meanwhile.
      const bool timed = !timers_.empty();
      const Clock::time_point next = timed ? timers_.begin()->first : Clock::time_point::max();
      if (!looked && spinners_.load(std::memory_order_relaxed) < max_spinners_) {
        spinners_.fetch_add(1, std::memory_order_relaxed);
        lock.unlock();
        looked = !SpinForWork(next);
        lock.lock();
        spinners_.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
      looked = false;
      ++sleepers_;
      if (timed) {
        work_cv_.wait_until(lock, next);
      } else {
        work_cv_.wait(lock);
      }
      --sleepers_;
    }
  }

  // Without the lock: waits up to kIdleSpin for a ready shard, the stop
  // signal or the next timer (next). True when one of them came.
  bool SpinForWork(Clock::time_point next) {
    const Clock::time_point until = std::min(next, Clock::now() + kIdleSpin);
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        if (ready_n_.load(std::memory_order_relaxed) > 0 || stop_.load(std::memory_order_relaxed)) return true;
        SpinPause();
      }
      const Clock::time_point now = Clock::now();
      if (now >= until) return now >= next;
      std::this_thread::yield();  // a caller may be waiting for this CPU
    }
  }

  // Handles what the shard has queued and a timer expiry, without the
  // scheduler lock except to restart the timer. Ends by releasing the shard,
  // or by putting it back into the ready list when other shards wait or a
  // timer is due (the worker loop handles timers). True when it waited for
  // more batches in vain before releasing the shard.
  bool Run(const ShardPtr& s, std::vector<Incoming<B>>& taken) {
    for (;;) {
      while (taken.size() < queue_capacity_) {
        std::optional<Incoming<B>> b = s->queue.TryPop();
        if (!b) break;
        taken.push_back(std::move(*b));
      }
      if (!taken.empty()) s->queue.WakeWaiters();
      bool size_sent = false;
      for (Incoming<B>& b : taken) size_sent |= ProcessItem(*s, std::move(b));
      taken.clear();
      const bool due = s->timer_due.exchange(false, std::memory_order_acq_rel);
      if (due && s->count > 0) SendItems(*s, SendTrigger::Timeout);
      // With a durable next consumer every caller waits until its items
      // are handed on, so none of them adds more before that: what is
      // pending goes out once nothing more is queued, at once when every
      // caller that came waits for it, else after a short look for more.
      // Callers that come while a send is under way share the next one.
      if (durable_ && s->count > 0 && s->queue.Empty()) {
        if (!EveryCallerWaits(*s) && AwaitMore(*s)) continue;
        while (s->count > 0) SendItems(*s, SendTrigger::Timeout);
      }
      // The send timer runs from a send, or from the first items after one
      // that left nothing pending; with nothing pending it stops.
      const bool pending = s->count > 0;
      if (has_timer_ && (due || size_sent || (pending && !s->send_timer.load(std::memory_order_relaxed)))) {
        std::lock_guard lock(mu_);
        if (size_sent) s->timer_due.store(false, std::memory_order_relaxed);  // an expiry not yet handled is discarded
        if (due || size_sent || !s->send_timer.load(std::memory_order_relaxed)) ArmTimer(s, Clock::now(), pending);
      }
      s->pending_seen.store(s->count, std::memory_order_relaxed);
      bool waited = false;
      if (s->queue.Empty() && !s->timer_due.load(std::memory_order_acquire)) {
        if (AwaitMore(*s)) continue;
        waited = true;
        s->scheduled.store(false, std::memory_order_release);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (s->queue.Empty() && !s->timer_due.load(std::memory_order_acquire)) return waited;
        if (s->scheduled.exchange(true, std::memory_order_acq_rel)) return waited;  // a caller put it in the ready list
      }
      if (ready_n_.load(std::memory_order_relaxed) > 0 || TimerDue()) {
        std::lock_guard lock(mu_);  // take turns with other shards and timers
        PostLocked(s);
        return false;
      }
    }
  }

  // True when every caller counted in the shard has its items pending, so
  // none of them can add more before they are sent.
  static bool EveryCallerWaits(const Shard<B>& s) {
    return s.callers.load(std::memory_order_seq_cst) == static_cast<int64_t>(s.waiting.size());
  }

  // The shard's queue is empty: spins up to kIdleSpin for another batch or
  // its timer while no other shard waits, no timer is due and fewer than
  // max_spinners_ workers spin. True when something came for this shard.
  bool AwaitMore(const Shard<B>& s) {
    if (spinners_.fetch_add(1, std::memory_order_relaxed) >= max_spinners_) {
      spinners_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    bool more = false;
    const Clock::time_point until = Clock::now() + kIdleSpin;
    for (bool looking = true; looking;) {
      for (int i = 0; i < 64 && looking; ++i) {
        if (!s.queue.Empty() || s.timer_due.load(std::memory_order_relaxed)) {
          more = true;
          looking = false;
        } else if (ready_n_.load(std::memory_order_relaxed) > 0 || stop_.load(std::memory_order_relaxed)) {
          looking = false;
        } else {
          SpinPause();
        }
      }
      if (looking) {
        const Clock::time_point now = Clock::now();
        if (now >= until || now >= next_timer_.load(std::memory_order_relaxed)) break;
        std::this_thread::yield();  // a caller may be waiting for this CPU
      }
    }
    spinners_.fetch_sub(1, std::memory_order_relaxed);
    return more;
  }

  // Adds the batch to the pending one and sends while the size says so.
  // True when something was sent.
  bool ProcessItem(Shard<B>& s, Incoming<B> in) {
    if (in.items > 0) {
      s.count += in.items;
      s.pending_bytes = s.pending_bytes >= 0 && in.bytes >= 0 ? s.pending_bytes + in.bytes : -1;
      Signal<B>::Resources(in.batch).MoveAndAppendTo(Signal<B>::Resources(s.pending));
      Traits::Unref(in.batch);
      if (in.hand_off != nullptr) {
        s.waiting.push_back({in.hand_off, s.taken_total, s.taken_total + in.items, std::move(in.batch)});
      }
      s.taken_total += in.items;
    } else {
      Traits::Unref(in.batch);
      if (in.hand_off != nullptr) {
        s.callers.fetch_sub(1, std::memory_order_relaxed);
        in.hand_off->Finish();  // nothing to hand on
      }
    }
    bool sent = false;
    while (s.count > 0 && (!has_timer_ || s.count >= static_cast<int64_t>(send_batch_size_))) {
      SendItems(s, SendTrigger::Size);
      sent = true;
    }
    return sent;
  }

  void SendItems(Shard<B>& s, SendTrigger trigger) {
    int64_t sent;
    B out;
    const auto max = static_cast<int64_t>(send_batch_max_size_);
    int64_t known = -1;  // out's protobuf size, when the sum of its parts gives it
    if (max > 0 && max < s.count) {
      out = Signal<B>::Split(max, s.pending);
      s.count -= max;
      sent = max;
      s.pending_bytes = -1;
    } else {
      out = std::exchange(s.pending, Traits::New());
      sent = std::exchange(s.count, 0);
      known = std::exchange(s.pending_bytes, 0);
    }
    const int64_t bytes = !telemetry_->BytesEnabled() ? 0 : known >= 0 ? known : Traits::ProtoSize(out);
    // A reference of its own keeps the batch alive across the tries and
    // the give-back (the first consumer to take it drops the initial one
    // when its call ends).
    Traits::Ref(out);
    Error err = Send(s, out);
    if (err) GiveBack(s, out, sent);
    Settle(s, sent, err);
    Traits::Unref(out);
    if (err) {
      // Waiting callers got their items back; otherwise they are lost.
      losses_->Record(Level::Warn, "Sender failed", durable_ ? "refused" : "dropped", sent, {ErrorField(err)});
      return;
    }
    telemetry_->Record(trigger, sent, bytes);
  }

  // Hands the batch on. Without waiting callers (the next consumer is not
  // durable) the callers were answered already and this processor holds
  // their only copy: a refusal that is not permanent (a full sending queue)
  // is tried again after a pause, 5 ms doubling up to 500 ms, until the
  // processor stops. The shard's queue fills meanwhile and holds the callers
  // back. Waiting callers are told instead, get their items back
  // (GiveBack) and send them again themselves.
  // Once the processor stops, a send is a final flush, and a refused one
  // is tried once more as such: it may then wait for room in a sending
  // queue within the flush deadline, and is queued even when the service's
  // stop let the queue's other offers go, rather than lost here.
  Error Send(Shard<B>& s, const B& out) {
    auto pause = std::chrono::milliseconds(5);
    Error err;
    for (;;) {
      // flush_deadline_ is written before the stop signal is raised.
      const bool final = stop_.load(std::memory_order_acquire);
      Context ctx = s.export_ctx;
      Context::CancelFunc cancel;
      if (final) std::tie(ctx, cancel) = consumer::WithFinalFlush(ctx).WithDeadline(flush_deadline_);
      err = next_->Consume(ctx, out);
      if (cancel) cancel();
      if (!err || durable_ || consumererror::IsPermanent(err) || final) break;
      // Callers that find the shard's queue full meanwhile are refused
      // with this refusal rather than held for as long as it lasts.
      if (!s.refusing.load(std::memory_order_relaxed)) {
        {
          std::lock_guard lock(s.refusal_mu);
          s.refusal = err;
        }
        s.refusing.store(true, std::memory_order_release);
        s.queue.WakeAll();
      }
      std::unique_lock lock(mu_);
      (void)retry_cv_.wait_for(lock, pause, [this] { return stopping_; });
      pause = std::min(pause * 2, std::chrono::milliseconds(500));
    }
    if (s.refusing.load(std::memory_order_relaxed)) s.refusing.store(false, std::memory_order_release);
    return err;
  }

  // The next consumer refused out, the next `sent` items of the pending
  // batch: the waiting callers whose items they are get them back into
  // their own batches, in order, so that a refusal leaves a caller's batch
  // whole (less what earlier sends handed on) and a caller that sends again
  // loses nothing. Callers that do not wait (the next consumer is not
  // durable) have none here: the processor retries their items itself.
  static void GiveBack(Shard<B>& s, const B& out, int64_t sent) {
    const int64_t lo = s.sent_total;
    const int64_t hi = lo + sent;
    int64_t left = sent;
    for (Waiting<B>& w : s.waiting) {
      if (w.first >= hi || left <= 0) break;
      const int64_t n = std::min(w.end, hi) - std::max(w.first, lo);
      if (n <= 0) continue;
      const B part = n < left ? Signal<B>::Split(n, out) : out;
      Signal<B>::Resources(part).MoveAndAppendTo(Signal<B>::Resources(w.batch));
      left -= n;
    }
  }

  // The first `sent` items of the pending batch went out (err: and were
  // lost): waiting callers with items among them learn the failure, those
  // whose last item was among them are finished.
  static void Settle(Shard<B>& s, int64_t sent, const Error& err) {
    s.sent_total += sent;
    for (auto it = s.waiting.begin(); it != s.waiting.end() && it->first < s.sent_total; ++it) {
      it->hand_off->Note(err);
    }
    while (!s.waiting.empty() && s.waiting.front().end <= s.sent_total) {
      s.callers.fetch_sub(1, std::memory_order_relaxed);
      HandOff* done = s.waiting.front().hand_off;
      s.waiting.pop_front();  // its view of the caller's batch goes before the caller does
      done->Finish();
    }
  }

  // Raises the stop signal, waits for the workers to drain the queues,
  // then sends what is pending in every shard. Safe without Start and more
  // than once.
  void Stop(const Context& ctx = Context::Background()) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      if (!stopping_) {
        flush_deadline_ = Clock::now() + kFinalFlushBound;
        if (auto dl = ctx.Deadline()) flush_deadline_ = *dl;
      }
      stopping_ = true;
      stop_.store(true, std::memory_order_release);
    }
    work_cv_.notify_all();
    retry_cv_.notify_all();
    for (std::jthread& t : workers_) t.join();
    workers_.clear();
    // What the workers did not reach (nothing ran without Start) is handled
    // here, on the caller's thread, and then every shard's pending items go
    // out as one final timeout send.
    const std::vector<ShardPtr> all = Shards();
    for (const ShardPtr& s : all) {
      while (std::optional<Incoming<B>> b = s->queue.TryPop()) {
        s->queue.WakeWaiters();
        ProcessItem(*s, std::move(*b));
      }
      if (s->count > 0) SendItems(*s, SendTrigger::Timeout);
    }
    std::lock_guard lock(mu_);
    ready_.clear();
    ready_n_.store(0, std::memory_order_relaxed);
    timers_.clear();
    NoteNextTimer();
    stopped_ = true;
  }

  Logger logger_;
  // The records of refused sends, bounded in rate.
  std::shared_ptr<LossLog> losses_;
  consumer::ConsumerPtr<B> next_;
  const cfgmap::Duration timeout_;
  const uint32_t send_batch_size_;
  const uint32_t send_batch_max_size_;
  const bool has_timer_;
  const uint32_t limit_;
  const uint32_t ceiling_;
  const std::chrono::nanoseconds idle_ttl_;
  const std::chrono::nanoseconds room_wait_;
  const size_t queue_capacity_;
  const bool durable_;
  std::vector<std::string> keys_;  // lower-cased, sorted
  size_t workers_n_ = 1;
  size_t max_spinners_ = 1;
  std::unique_ptr<BatchProcessorTelemetry> telemetry_;

  // The scheduler: ready shards, timers and the workers.
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable retry_cv_;  // a refused send waits for stopping_
  std::deque<ShardPtr> ready_;
  typename Shard<B>::TimerMap timers_;
  size_t sleepers_ = 0;              // workers waiting on work_cv_
  std::atomic<size_t> spinners_{0};  // workers looking for work without the lock
  bool started_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  std::vector<std::jthread> workers_;
  // Read without the lock by spinning workers and runners.
  std::atomic<size_t> ready_n_{0};                                       // ready_.size()
  std::atomic<bool> stop_{false};                                        // stopping_
  std::atomic<bool> releasing_{false};                                   // StopBegins was called
  Clock::time_point flush_deadline_{};                                   // the final flushes' (written before stop_)
  std::atomic<Clock::time_point> next_timer_{Clock::time_point::max()};  // timers_.begin()->first

  // The shards. Lock order: map_mu_ before mu_.
  ShardPtr single_;
  mutable std::shared_mutex map_mu_;
  std::unordered_map<std::string, ShardPtr> shards_;
};

template <class B>
Result<std::shared_ptr<processor::Processor<B>>> Create(const Options& opts, const component::CreateSettings& set,
                                                        const component::ConfigPtr& cfg,
                                                        consumer::ConsumerPtr<B> next) {
  const Config* rc = component::RecordOf<Config>(cfg);
  if (rc == nullptr) return Error::New("configuration is not a batch processor configuration record");
  auto p = std::make_shared<BatchProcessor<B>>(*rc, opts, set, std::move(next));
  if (Error err = p->Init(set)) return err;
  return std::shared_ptr<processor::Processor<B>>(std::move(p));
}

}  // namespace

std::shared_ptr<processor::Factory> NewFactory(const Options& opts) {
  auto create = [opts]<class B>(const component::CreateSettings& set, const component::ConfigPtr& cfg,
                                consumer::ConsumerPtr<B> next) { return Create<B>(opts, set, cfg, std::move(next)); };
  return processor::NewFactory(
      ComponentType(), {[] { return component::NewConfig(NewDefaultConfig()); }},
      {.traces = {[create](const Context&, const processor::Settings& set, component::ConfigPtr cfg,
                           consumer::ConsumerPtr<ttrace::Traces> next) { return create(set, cfg, std::move(next)); },
                  component::StabilityLevel::Beta},
       .metrics = {[create](const Context&, const processor::Settings& set, component::ConfigPtr cfg,
                            consumer::ConsumerPtr<tmetric::Metrics> next) { return create(set, cfg, std::move(next)); },
                   component::StabilityLevel::Beta},
       .logs = {[create](const Context&, const processor::Settings& set, component::ConfigPtr cfg,
                         consumer::ConsumerPtr<tlog::Logs> next) { return create(set, cfg, std::move(next)); },
                component::StabilityLevel::Beta}});
}

}  // namespace quarnel::batchprocessor
