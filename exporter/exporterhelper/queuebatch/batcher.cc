#include "exporter/exporterhelper/queuebatch/batcher.h"

#include <iterator>
#include <list>
#include <map>

#include "client/client.h"
#include "internal/base/thread.h"

namespace quarnel::queuebatch {

namespace {

using Clock = std::chrono::steady_clock;

class WaitGroup {
 public:
  void Add(int64_t n) {
    std::lock_guard lock(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

// At most `workers` jobs at once; Execute waits for a free worker. Each job
// runs on a thread of its own, which the pool joins: the threads of the
// jobs ended are joined at the next Execute, all of them at Join, so that
// no worker is still ending (its thread-exit handlers, such as the ones
// that free a library's per-thread state, not yet run) once the batcher's
// Shutdown has returned and the process may exit.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  explicit WorkerPool(int64_t workers) : tokens_(workers < 1 ? 1 : workers) {}

  // Joins the threads still held; the one running this, if any, is let go
  // (the last job's owner dropped the pool on its worker).
  ~WorkerPool() { JoinThreads(workers_); }

  void Execute(std::function<void()> job) {
    // The job is shared so that a worker that cannot be started leaves it
    // to the caller, which runs it itself: nothing is lost, the caller waits.
    auto shared = std::make_shared<std::function<void()>>(std::move(job));
    std::list<Worker> ended;
    bool started = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return tokens_ > 0; });
      --tokens_;
      for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->ended) ended.splice(ended.end(), workers_, it);
        it = next;
      }
      // Started under the lock: the worker marks its slot ended only once
      // the slot holds its thread.
      auto slot = workers_.emplace(workers_.end());
      Result<std::jthread> t = StartThread("export-batcher", [shared, self = shared_from_this(), slot] {
        (*shared)();
        self->GiveBack(slot);
      });
      if (t.ok()) {
        slot->thread = std::move(t.value());
        started = true;
      } else {
        workers_.erase(slot);
      }
    }
    JoinThreads(ended);
    if (started) return;
    (*shared)();
    std::lock_guard lock(mu_);
    ++tokens_;
    cv_.notify_one();
  }

  // Waits until every worker started so far has ended, its thread-exit
  // handlers included. The jobs are done by then (the batcher waits for
  // them before it calls this).
  void Join() {
    std::list<Worker> all;
    {
      std::lock_guard lock(mu_);
      all.splice(all.end(), workers_);
    }
    JoinThreads(all);
  }

 private:
  struct Worker {
    std::jthread thread;
    bool ended = false;  // its job is done: joining it waits for no job
  };

  void GiveBack(std::list<Worker>::iterator slot) {
    std::lock_guard lock(mu_);
    ++tokens_;
    slot->ended = true;
    cv_.notify_one();
  }

  static void JoinThreads(std::list<Worker>& workers) {
    for (auto& w : workers) {
      if (!w.thread.joinable()) continue;
      if (w.thread.get_id() == std::this_thread::get_id()) {
        w.thread.detach();
      } else {
        w.thread.join();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int64_t tokens_;
  std::list<Worker> workers_;  // guarded by mu_
};

class MultiDone final : public Done {
 public:
  explicit MultiDone(std::vector<DonePtr> dones) : dones_(std::move(dones)) {}
  // In one group: the stored requests of a sent batch are removed in one
  // storage transaction.
  void OnDone(const Error& err) override {
    DoneGroup group;
    for (const auto& d : dones_) d->OnDone(err);
  }

 private:
  std::vector<DonePtr> dones_;
};

// Completes the wrapped handle once every piece has reported.
class RefCountDone final : public Done {
 public:
  RefCountDone(DonePtr done, int64_t count) : done_(std::move(done)), count_(count) {}
  void OnDone(const Error& err) override {
    std::lock_guard lock(mu_);
    if (err) errs_.push_back(err);
    if (--count_ == 0) done_->OnDone(Join(errs_, kErrorListSeparator));
  }

 private:
  DonePtr done_;
  std::mutex mu_;
  int64_t count_;
  std::vector<Error> errs_;
};

struct Batch {
  Context ctx;
  RequestPtr req;
  std::vector<DonePtr> dones;
};

class PartitionBatcher : public std::enable_shared_from_this<PartitionBatcher> {
 public:
  PartitionBatcher(const BatchConfig& cfg, std::shared_ptr<WorkerPool> wp, MergeCtxFunc merge_ctx,
                   ExportFunc export_func, DroppedFunc on_dropped, Logger logger, std::function<void()> on_empty,
                   std::chrono::nanoseconds idle_timeout)
      : cfg_(cfg),
        on_dropped_(std::move(on_dropped)),
        wp_(std::move(wp)),
        sizer_(exporterhelper::NewSizer(cfg.sizer)),
        merge_ctx_(std::move(merge_ctx)),
        export_(std::move(export_func)),
        logger_(std::move(logger)),
        on_empty_(std::move(on_empty)),
        idle_timeout_(idle_timeout),
        last_data_time_(Clock::now()) {}

  ~PartitionBatcher() {
    {
      std::lock_guard lock(timer_mu_);
      shutdown_ = true;
      timer_cv_.notify_all();
    }
    JoinOrLetGo(stop_flushes_);
    if (!timer_.joinable()) return;
    if (timer_.get_id() == std::this_thread::get_id()) {
      timer_.detach();
    } else {
      timer_.join();
    }
  }

  void SetOnEmpty(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    on_empty_ = std::move(fn);
  }

  void Start() {
    if (cfg_.flush_timeout <= std::chrono::nanoseconds::zero()) return;
    {
      std::lock_guard lock(timer_mu_);
      deadline_ = Clock::now() + cfg_.flush_timeout;
    }
    stop_wg_.Add(1);
    Result<std::jthread> t = StartThread("export-batch", [this] { TimerLoop(); });
    if (!t.ok()) {
      // Batches of this partition then leave by size, or at shutdown.
      stop_wg_.Done();
      logger_.Error("Cannot start the batch's flush timer; batches are sent once full", {ErrorField(t.error())});
      return;
    }
    timer_ = std::move(t.value());
  }

  void Consume(const Context& ctx, const RequestPtr& req, DonePtr done) {
    if (!ConsumeInternal(ctx, req, std::move(done))) FlushCurrentBatchOrRemovePartition();
  }

  void ShutdownInternal() {
    {
      std::lock_guard lock(mu_);
      if (!active_) return;
      active_ = false;
      on_empty_ = nullptr;
    }
    {
      std::lock_guard lock(timer_mu_);
      shutdown_ = true;
      timer_cv_.notify_all();
    }
    FlushCurrentBatchOrRemovePartition();
    stop_wg_.Wait();
    // Its last flush is done; it ends now.
    if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
    std::vector<std::jthread> flushes;
    {
      std::lock_guard lock(mu_);
      flushes.swap(stop_flushes_);
    }
    JoinOrLetGo(flushes);
  }

  // Sends the batch begun, if any, on a task of its own; ShutdownInternal
  // waits for it. No task for it: the batch leaves at its timeout or at
  // Shutdown, as without a stop.
  void FlushAtStop() {
    {
      // Counted before ShutdownInternal can begin to wait.
      std::lock_guard lock(mu_);
      if (!active_ || !current_) return;
      stop_wg_.Add(1);
    }
    Result<std::jthread> t = StartThread("export-batch", [self = shared_from_this()] {
      self->FlushCurrentBatch();
      self->stop_wg_.Done();
    });
    if (!t.ok()) {
      stop_wg_.Done();
      return;
    }
    std::lock_guard lock(mu_);
    stop_flushes_.push_back(std::move(t.value()));  // joined by ShutdownInternal
  }

 private:
  bool ConsumeInternal(const Context& ctx, const RequestPtr& req, DonePtr done) {
    std::unique_lock lock(mu_);
    const bool active = active_;
    last_data_time_ = Clock::now();
    const int64_t items = on_dropped_ ? req->ItemsCount() : 0;
    exporterhelper::MergeSplitResult r = current_ ? current_->req->MergeSplit(ctx, cfg_.max_size, cfg_.sizer, req)
                                                  : req->MergeSplit(ctx, cfg_.max_size, cfg_.sizer, nullptr);
    if (r.err) logger_.Warn("Failed to split request.", {ErrorField(r.err)});
    if (r.requests.empty()) {
      lock.unlock();
      // Nothing of the request is sent: it counts as failed, not merely warned about.
      if (r.err && on_dropped_) on_dropped_(ctx, items, r.err);
      done->OnDone(r.err);
      return active;
    }
    const int64_t pieces = static_cast<int64_t>(r.requests.size()) + (r.err ? 1 : 0);
    if (pieces > 1) {
      done = std::make_shared<RefCountDone>(std::move(done), pieces);
      if (r.err) done->OnDone(r.err);
    }
    std::optional<Batch> to_send;
    size_t first = 0;
    if (current_) {
      current_->req = r.requests[0];
      current_->dones.push_back(done);
      current_->ctx = merge_ctx_ ? merge_ctx_(current_->ctx, ctx) : Context::Background();
      if (r.requests.size() > 1 || sizer_.Sizeof(*r.requests[0]) >= cfg_.min_size) {
        to_send = std::move(*current_);
        current_.reset();
      }
      first = 1;
    }
    std::vector<RequestPtr> remaining(r.requests.begin() + static_cast<std::ptrdiff_t>(first), r.requests.end());
    if (!remaining.empty() && sizer_.Sizeof(*remaining.back()) < cfg_.min_size) {
      current_ = Batch{ctx, remaining.back(), {done}};
      ResetTimer();
      remaining.pop_back();
    }
    lock.unlock();
    if (to_send) Flush(to_send->ctx, to_send->req, std::make_shared<MultiDone>(std::move(to_send->dones)));
    for (const auto& piece : remaining) Flush(ctx, piece, done);
    return active;
  }

  void FlushCurrentBatchOrRemovePartition() {
    std::unique_lock lock(mu_);
    if (current_) {
      lock.unlock();
      FlushCurrentBatch();
      return;
    }
    if (on_empty_ && Clock::now() - last_data_time_ >= idle_timeout_) {
      auto on_empty = on_empty_;
      lock.unlock();
      on_empty();
      return;
    }
    ResetTimer();
  }

  void FlushCurrentBatch() {
    std::unique_lock lock(mu_);
    if (!current_) return;
    last_data_time_ = Clock::now();
    Batch b = std::move(*current_);
    current_.reset();
    ResetTimer();
    lock.unlock();
    Flush(b.ctx, b.req, std::make_shared<MultiDone>(std::move(b.dones)));
  }

  void Flush(const Context& ctx, const RequestPtr& req, DonePtr done) {
    stop_wg_.Add(1);
    wp_->Execute([self = shared_from_this(), ctx, req, done = std::move(done)] {
      Error err = self->export_(ctx, req);
      done->OnDone(err);
      self->stop_wg_.Done();
    });
  }

  // Rearms the timer for flush_timeout from now (no timer: nothing).
  void ResetTimer() {
    if (cfg_.flush_timeout <= std::chrono::nanoseconds::zero()) return;
    std::lock_guard lock(timer_mu_);
    deadline_ = Clock::now() + cfg_.flush_timeout;
    timer_cv_.notify_all();
  }

  void TimerLoop() {
    std::unique_lock lock(timer_mu_);
    for (;;) {
      timer_cv_.wait_until(lock, deadline_, [this] { return shutdown_ || Clock::now() >= deadline_; });
      if (shutdown_) break;
      deadline_ = Clock::time_point::max();  // fired; the flush rearms it
      lock.unlock();
      FlushCurrentBatchOrRemovePartition();
      lock.lock();
    }
    lock.unlock();
    stop_wg_.Done();
  }

  // Joins each thread but the calling one, which is let go (it ends on its own).
  static void JoinOrLetGo(std::vector<std::jthread>& threads) {
    for (auto& t : threads) {
      if (!t.joinable()) continue;
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }

  const BatchConfig cfg_;
  DroppedFunc on_dropped_;
  std::shared_ptr<WorkerPool> wp_;
  const exporterhelper::Sizer& sizer_;
  MergeCtxFunc merge_ctx_;
  ExportFunc export_;
  Logger logger_;
  WaitGroup stop_wg_;

  std::mutex mu_;  // guards the fields below
  std::optional<Batch> current_;
  std::function<void()> on_empty_;
  std::chrono::nanoseconds idle_timeout_;
  Clock::time_point last_data_time_;
  bool active_ = true;
  std::vector<std::jthread> stop_flushes_;  // the threads of FlushAtStop

  std::mutex timer_mu_;  // taken after mu_, never before it
  std::condition_variable timer_cv_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool shutdown_ = false;
  std::jthread timer_;
};

class DisabledBatcher final : public Batcher {
 public:
  explicit DisabledBatcher(ExportFunc fn) : export_(std::move(fn)) {}
  void Consume(const Context& ctx, const RequestPtr& req, DonePtr done) override { done->OnDone(export_(ctx, req)); }
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }

 private:
  ExportFunc export_;
};

class ShardedBatcher final : public Batcher {
 public:
  ShardedBatcher(std::vector<std::shared_ptr<PartitionBatcher>> shards, std::shared_ptr<WorkerPool> wp)
      : shards_(std::move(shards)), wp_(std::move(wp)) {}
  void Consume(const Context& ctx, const RequestPtr& req, DonePtr done) override {
    const uint64_t n = next_.fetch_add(1);
    shards_[n % shards_.size()]->Consume(ctx, req, std::move(done));
  }
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override {
    for (const auto& s : shards_) s->Start();
    return {};
  }
  Error Shutdown(const Context&) override {
    for (const auto& s : shards_) s->ShutdownInternal();
    wp_->Join();
    return {};
  }
  void FlushAtStop() override {
    for (const auto& s : shards_) s->FlushAtStop();
  }

 private:
  std::vector<std::shared_ptr<PartitionBatcher>> shards_;
  std::shared_ptr<WorkerPool> wp_;
  std::atomic<uint64_t> next_{0};
};

// One partition batcher per key, at most cache_size of them; the least
// recently used one is flushed and removed to make room for a new key.
class MultiBatcher final : public Batcher, public std::enable_shared_from_this<MultiBatcher> {
 public:
  MultiBatcher(const BatchConfig& cfg, std::shared_ptr<WorkerPool> wp, BatcherParams params,
               exporterhelper::TelemetryBuilderPtr tb)
      : cfg_(cfg), wp_(std::move(wp)), params_(std::move(params)), tb_(std::move(tb)) {}

  ~MultiBatcher() override { removals_.Wait(); }

  Error RegisterGauges() {
    const telemetry::AttributeSet attrs = {{"exporter", params_.id.String()}, {"data_type", params_.signal}};
    std::weak_ptr<MultiBatcher> weak = weak_from_this();
    Error size_err = tb_->RegisterExporterQueueBatchPartitionCacheSizeCallback(
        [weak, attrs](const Context&, exporterhelper::ObserverInt64& o) -> Error {
          if (auto self = weak.lock()) o.Observe(self->PartitionCount(), attrs);
          return {};
        });
    const int64_t cap = cfg_.partition.cache_size;
    Error cap_err = tb_->RegisterExporterQueueBatchPartitionCacheCapacityCallback(
        [cap, attrs](const Context&, exporterhelper::ObserverInt64& o) -> Error {
          o.Observe(cap, attrs);
          return {};
        });
    Error err = Join({size_err, cap_err}, kErrorListSeparator);
    if (err) tb_->Shutdown();
    return err;
  }

  int64_t PartitionCount() {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(order_.size());
  }

  void Consume(const Context& ctx, const RequestPtr& req, DonePtr done) override {
    GetPartition(params_.partitioner->GetKey(ctx, *req))->Consume(ctx, req, std::move(done));
  }
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }

  void FlushAtStop() override {
    std::vector<std::shared_ptr<PartitionBatcher>> all;
    {
      std::lock_guard lock(mu_);
      for (const auto& [key, p] : order_) all.push_back(p);
    }
    for (const auto& p : all) p->FlushAtStop();
  }

  Error Shutdown(const Context&) override {
    std::vector<std::shared_ptr<PartitionBatcher>> all;
    {
      std::lock_guard lock(mu_);
      for (auto it = order_.rbegin(); it != order_.rend(); ++it) all.push_back(it->second);
      for (auto& p : pending_removals_) all.push_back(std::move(p));
      pending_removals_.clear();
      order_.clear();
      index_.clear();
    }
    // Each partition stops on a task of its own; one that cannot be started
    // is stopped here.
    std::vector<std::jthread> stoppers;
    for (const auto& p : all) {
      Result<std::jthread> t = StartThread("export-batch", [p] { p->ShutdownInternal(); });
      if (t.ok()) {
        stoppers.push_back(std::move(t.value()));
      } else {
        p->ShutdownInternal();
      }
    }
    for (auto& t : stoppers) t.join();
    removals_.Wait();
    wp_->Join();
    tb_->Shutdown();
    return {};
  }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<PartitionBatcher>>;

  std::shared_ptr<PartitionBatcher> GetPartition(const std::string& key) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
    std::weak_ptr<MultiBatcher> weak = weak_from_this();
    auto p = std::make_shared<PartitionBatcher>(cfg_, wp_, params_.merge_ctx, params_.export_func, params_.on_dropped,
                                                params_.logger, nullptr, cfg_.partition.idle_timeout);
    std::weak_ptr<PartitionBatcher> weak_p = p;
    p->SetOnEmpty([weak, key, weak_p] {
      if (auto self = weak.lock()) self->RemoveIfCurrent(key, weak_p.lock());
    });
    order_.emplace_front(key, p);
    index_[key] = order_.begin();
    if (static_cast<int64_t>(order_.size()) > cfg_.partition.cache_size) {
      Entry evicted = std::move(order_.back());
      order_.pop_back();
      index_.erase(evicted.first);
      RemoveLocked(std::move(evicted.second));
    }
    p->Start();
    return p;
  }

  void RemoveIfCurrent(const std::string& key, const std::shared_ptr<PartitionBatcher>& p) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end() || it->second->second != p) return;
    order_.erase(it->second);
    index_.erase(it);
    RemoveLocked(p);
  }

  // Shuts a removed partition down on its own task (flushing its pending
  // batch); neither the caller nor a worker waits for it, so the flush can
  // always find a worker.
  void RemoveLocked(std::shared_ptr<PartitionBatcher> p) {
    removals_.Add(1);
    Result<std::jthread> t = StartThread("export-batch", [this, p] {
      p->ShutdownInternal();
      removals_.Done();
    });
    if (t.ok()) {
      t.value().detach();
      return;
    }
    // No task for it: it is stopped once the batcher stops.
    removals_.Done();
    pending_removals_.push_back(std::move(p));
  }

  const BatchConfig cfg_;
  std::shared_ptr<WorkerPool> wp_;
  BatcherParams params_;
  exporterhelper::TelemetryBuilderPtr tb_;
  WaitGroup removals_;
  // Removed partitions no task could stop: stopped with the batcher
  // (guarded by mu_).
  std::vector<std::shared_ptr<PartitionBatcher>> pending_removals_;
  std::mutex mu_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace

std::string MetadataKeysPartitioner::GetKey(const Context& ctx, const exporterhelper::Request&) const {
  const client::Info info = client::FromContext(ctx);
  std::string out;
  for (const auto& key : keys_) {
    std::vector<std::string> values = info.metadata.Get(key);
    if (values.empty()) continue;
    out += fmt::format("k{}:{}", key.size(), key);
    for (const auto& v : values) out += fmt::format("v{}:{}", v.size(), v);
  }
  return out;
}

MergeCtxFunc NewMetadataKeysMergeCtx(std::vector<std::string> keys) {
  return [keys = std::move(keys)](const Context& first, const Context&) {
    const client::Info info = client::FromContext(first);
    std::map<std::string, std::vector<std::string>> md;
    for (const auto& key : keys) {
      std::vector<std::string> values = info.metadata.Get(key);
      if (!values.empty()) md[key] = std::move(values);
    }
    return client::NewContext(Context::Background(),
                              client::Info{.addr = {}, .auth = {}, .metadata = client::NewMetadata(std::move(md))});
  };
}

Result<BatcherPtr> NewBatcher(const BatchConfig* cfg, BatcherParams params) {
  if (cfg == nullptr) return BatcherPtr(std::make_shared<DisabledBatcher>(std::move(params.export_func)));
  auto wp = std::make_shared<WorkerPool>(params.worker_count);
  if (params.partitioner) {
    if (cfg->partition.cache_size < 1) {
      return Errorf("error during creating multi batcher: {}", Error::New("must provide a positive size"));
    }
    auto tb = exporterhelper::TelemetryBuilder::New(params.telemetry);
    if (!tb.ok()) return Errorf("error during creating multi batcher: {}", tb.error());
    auto mb = std::make_shared<MultiBatcher>(*cfg, wp, std::move(params), tb.value());
    if (Error err = mb->RegisterGauges()) return Errorf("error during creating multi batcher: {}", err);
    return BatcherPtr(mb);
  }
  auto shard = std::make_shared<PartitionBatcher>(*cfg, wp, params.merge_ctx, params.export_func, params.on_dropped,
                                                  params.logger, nullptr, std::chrono::nanoseconds::zero());
  return BatcherPtr(std::make_shared<ShardedBatcher>(std::vector<std::shared_ptr<PartitionBatcher>>{shard}, wp));
}

}  // namespace quarnel::queuebatch
