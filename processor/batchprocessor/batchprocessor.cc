#include "processor/batchprocessor/batchprocessor.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/client.h"
#include "consumer/consumererror/consumererror.h"
#include "consumer/tdatabatch/tdatabatch.h"
#include "processor/batchprocessor/split.h"
#include "processor/batchprocessor/telemetry.h"

namespace quarnel::batchprocessor {

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), AsciiLower);
  return s;
}

}  // namespace

Error Config::Validate() const {
  if (send_batch_max_size != 0 && send_batch_max_size < send_batch_size) {
    return Error::New("send_batch_max_size must be greater or equal to send_batch_size");
  }
  std::vector<std::string> seen;
  for (const std::string& k : metadata_keys) {
    std::string l = Lower(k);
    if (std::find(seen.begin(), seen.end(), l) != seen.end()) {
      return Errorf("duplicate entry in metadata_keys: {} (case-insensitive)", Quote(l));
    }
    seen.push_back(std::move(l));
  }
  if (timeout < cfgmap::Duration::zero()) return Error::New("timeout must be greater or equal to 0");
  return {};
}

Config NewDefaultConfig() {
  return Config{.timeout = std::chrono::milliseconds(200),
                .send_batch_size = 8192,
                .send_batch_max_size = 0,
                .metadata_keys = {},
                .metadata_cardinality_limit = 1000};
}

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

// One shard: a queue of incoming batches, the pending batch and the timer.
template <class B>
struct Shard {
  using TimerMap = std::multimap<Clock::time_point, std::shared_ptr<Shard>>;

  Shard(std::string k, Context ctx) : key(std::move(k)), export_ctx(std::move(ctx)) {}

  const std::string key;
  const Context export_ctx;

  // Guarded by the processor's scheduler lock.
  std::deque<B> incoming;
  std::condition_variable not_full;
  bool queued = false;     // in the ready list, or being run by a worker
  bool timer_due = false;  // the timer ran out and the run has not seen it yet
  bool removed = false;    // idle and taken out; callers look again
  bool timer_armed = false;
  typename TimerMap::iterator timer;
  Clock::time_point last_used;
  int64_t pending_seen = 0;  // the pending count at the end of the last run

  // Touched only by the worker that runs the shard (or by Shutdown once
  // the workers have ended).
  B pending = consumer::BatchTraits<B>::New();
  int64_t count = 0;
};

template <class B>
class BatchProcessor final : public processor::Processor<B>, public std::enable_shared_from_this<BatchProcessor<B>> {
  using ShardPtr = std::shared_ptr<Shard<B>>;
  using Traits = consumer::BatchTraits<B>;

 public:
  BatchProcessor(const Config& cfg, const Options& opts, const component::CreateSettings& set,
                 consumer::ConsumerPtr<B> next)
      : logger_(set.telemetry.logger),
        next_(std::move(next)),
        timeout_(cfg.timeout),
        send_batch_size_(cfg.send_batch_size),
        send_batch_max_size_(cfg.send_batch_max_size),
        has_timer_(cfg.timeout.count() != 0 && cfg.send_batch_size != 0),
        limit_(cfg.metadata_cardinality_limit),
        ceiling_(opts.shard_ceiling),
        idle_ttl_(opts.idle_shard_ttl),
        queue_capacity_(std::max<size_t>(1, std::thread::hardware_concurrency())) {
    for (const std::string& k : cfg.metadata_keys) keys_.push_back(Lower(k));
    std::sort(keys_.begin(), keys_.end());
    if (keys_.empty()) {
      single_ = std::make_shared<Shard<B>>("", client::NewContext(Context::Background(), client::Info{}));
      workers_n_ = 1;
    } else {
      workers_n_ = opts.workers != 0 ? opts.workers : queue_capacity_;
    }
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

  Error Start(const Context&, const std::shared_ptr<component::Host>&) override {
    std::lock_guard lock(mu_);
    if (started_ || stopping_) return {};
    started_ = true;
    if (single_) ArmTimer(single_, Clock::now());
    for (size_t i = 0; i < workers_n_; ++i) workers_.emplace_back([this] { WorkerLoop(); });
    return {};
  }

  Error Shutdown(const Context&) override {
    Stop();
    return {};
  }

  Error Consume(const Context& ctx, B batch) override {
    Traits::Ref(batch);
    if (single_) {
      Push(single_, std::move(batch));
      return {};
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
          shard = std::make_shared<Shard<B>>(key, client::NewContext(Context::Background(), std::move(info_out)));
          shards_.emplace(key, shard);
          std::lock_guard sched(mu_);
          shard->last_used = Clock::now();
          ArmTimer(shard, shard->last_used);
        }
      }
      if (Push(shard, batch)) return {};
      Erase(shard);  // removed while idle: make a new one
    }
  }

  int64_t CurrentMetadataCardinality() const {
    if (single_) return 1;
    std::shared_lock lock(map_mu_);
    return static_cast<int64_t>(shards_.size());
  }

 private:
  // Puts the batch into the shard's queue, waiting while it is full. False
  // when the shard was removed; the batch is then not taken.
  bool Push(const ShardPtr& s, B batch) {
    std::unique_lock lock(mu_);
    s->not_full.wait(lock, [&] { return s->removed || s->incoming.size() < queue_capacity_; });
    if (s->removed) return false;
    s->incoming.push_back(std::move(batch));
    if (!single_) s->last_used = Clock::now();
    if (!s->queued) {
      s->queued = true;
      ready_.push_back(s);
      work_cv_.notify_one();
    }
    return true;
  }

  void Erase(const ShardPtr& s) {
    std::unique_lock lock(map_mu_);
    auto it = shards_.find(s->key);
    if (it != shards_.end() && it->second == s) shards_.erase(it);
  }

  // Under mu_. The shard's timer: the send timer when there is one, else
  // (several shards) the idle check.
  void ArmTimer(const ShardPtr& s, Clock::time_point now) {
    if (s->timer_armed) timers_.erase(s->timer);
    s->timer_armed = false;
    Clock::time_point at;
    if (has_timer_) {
      at = now + std::chrono::duration_cast<Clock::duration>(timeout_);
    } else if (!single_) {
      // Never at or before now: a busy shard whose idle time has passed
      // would otherwise fire again at once, for ever, under the lock.
      const auto ttl = std::chrono::duration_cast<Clock::duration>(idle_ttl_);
      at = s->last_used + ttl;
      if (at <= now) at = now + std::max(ttl, Clock::duration(std::chrono::milliseconds(1)));
    } else {
      return;
    }
    s->timer = timers_.emplace(at, s);
    s->timer_armed = true;
    if (s->timer == timers_.begin()) work_cv_.notify_one();  // a worker may wait for a later one
  }

  // Under mu_: the shard's timer ran out. Returns true when the shard is
  // idle for long enough to be removed.
  bool OnTimer(const ShardPtr& s, Clock::time_point now) {
    s->timer_armed = false;
    const bool idle = !s->queued && s->incoming.empty() && s->pending_seen == 0;
    if (!single_ && idle && now - s->last_used >= idle_ttl_) {
      s->removed = true;
      s->not_full.notify_all();
      return true;
    }
    if (has_timer_) {
      s->timer_due = true;
      if (!s->queued) {
        s->queued = true;
        ready_.push_back(s);
      }
    } else {
      ArmTimer(s, now);
    }
    return false;
  }

  void WorkerLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      const Clock::time_point now = Clock::now();
      std::vector<ShardPtr> removed;
      while (!stopping_ && !timers_.empty() && timers_.begin()->first <= now) {
        ShardPtr s = timers_.begin()->second;
        timers_.erase(timers_.begin());
        if (OnTimer(s, now)) removed.push_back(std::move(s));
      }
      if (!removed.empty()) {
        lock.unlock();
        for (const ShardPtr& s : removed) Erase(s);
        lock.lock();
        continue;
      }
      if (!ready_.empty()) {
        ShardPtr s = std::move(ready_.front());
        ready_.pop_front();
        Run(lock, s);
        continue;
      }
      if (stopping_) return;
      if (timers_.empty()) {
        work_cv_.wait(lock);
      } else {
        // A copy: the timer entry may be erased by another worker while
        // this one waits.
        const Clock::time_point next = timers_.begin()->first;
        work_cv_.wait_until(lock, next);
      }
    }
  }

  // Handles what the shard has queued and a timer expiry; lock is held on
  // entry and on return, released while data moves.
  void Run(std::unique_lock<std::mutex>& lock, const ShardPtr& s) {
    std::deque<B> items = std::move(s->incoming);
    s->incoming.clear();
    s->not_full.notify_all();
    const bool due = std::exchange(s->timer_due, false);
    lock.unlock();
    bool size_sent = false;
    for (B& b : items) size_sent |= ProcessItem(*s, std::move(b));
    if (due && s->count > 0) SendItems(*s, SendTrigger::Timeout);
    lock.lock();
    s->pending_seen = s->count;
    if (has_timer_ && (due || size_sent)) {
      if (size_sent) s->timer_due = false;  // an expiry not yet handled is discarded
      ArmTimer(s, Clock::now());
    }
    if (!s->incoming.empty() || s->timer_due) {
      ready_.push_back(s);
    } else {
      s->queued = false;
    }
  }

  // Adds the batch to the pending one and sends while the size says so.
  // True when something was sent.
  bool ProcessItem(Shard<B>& s, B batch) {
    const int64_t n = Traits::ItemCount(batch);
    if (n > 0) {
      s.count += n;
      Signal<B>::Resources(batch).MoveAndAppendTo(Signal<B>::Resources(s.pending));
    }
    Traits::Unref(batch);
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
    if (max > 0 && max < s.count) {
      out = Signal<B>::Split(max, s.pending);
      s.count -= max;
      sent = max;
    } else {
      out = std::exchange(s.pending, Traits::New());
      sent = std::exchange(s.count, 0);
    }
    const int64_t bytes = telemetry_->BytesEnabled() ? Traits::ProtoSize(out) : 0;
    if (Error err = next_->Consume(s.export_ctx, std::move(out))) {
      logger_.Warn("Sender failed", {ErrorField(err)});
      return;
    }
    telemetry_->Record(trigger, sent, bytes);
  }

  // Raises the stop signal, waits for the workers to drain the queues,
  // then sends what is pending in every shard. Safe without Start and more
  // than once.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopping_ = true;
    }
    work_cv_.notify_all();
    for (std::jthread& t : workers_) t.join();
    workers_.clear();
    // What the workers did not reach (nothing ran without Start) is handled
    // here, on the caller's thread, and then every shard's pending items go
    // out as one final timeout send.
    std::vector<ShardPtr> all;
    if (single_) {
      all.push_back(single_);
    } else {
      std::shared_lock lock(map_mu_);
      for (const auto& [k, s] : shards_) all.push_back(s);
    }
    for (const ShardPtr& s : all) {
      std::deque<B> items;
      {
        std::lock_guard lock(mu_);
        items = std::move(s->incoming);
        s->incoming.clear();
        s->not_full.notify_all();
      }
      for (B& b : items) ProcessItem(*s, std::move(b));
      if (s->count > 0) SendItems(*s, SendTrigger::Timeout);
    }
    std::lock_guard lock(mu_);
    ready_.clear();
    timers_.clear();
    stopped_ = true;
  }

  Logger logger_;
  consumer::ConsumerPtr<B> next_;
  const cfgmap::Duration timeout_;
  const uint32_t send_batch_size_;
  const uint32_t send_batch_max_size_;
  const bool has_timer_;
  const uint32_t limit_;
  const uint32_t ceiling_;
  const std::chrono::nanoseconds idle_ttl_;
  const size_t queue_capacity_;
  std::vector<std::string> keys_;  // lower-cased, sorted
  size_t workers_n_ = 1;
  std::unique_ptr<BatchProcessorTelemetry> telemetry_;

  // The scheduler: ready shards, timers and the workers.
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::deque<ShardPtr> ready_;
  typename Shard<B>::TimerMap timers_;
  bool started_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  std::vector<std::jthread> workers_;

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
