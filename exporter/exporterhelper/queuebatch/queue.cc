#include "exporter/exporterhelper/queuebatch/queue.h"

#include <latch>

#include "exporter/exporterhelper/queuebatch/persistent_queue.h"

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

void Cond::Signal() {
  if (waiting_ == 0) return;
  --waiting_;
  ++tokens_;
  cv_.notify_one();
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

// The memory queue's completion handle: gives the request's room back and,
// when the offer waits for the result, hands the result over.
class MemoryQueue::Handle final : public Done {
 public:
  Handle(std::weak_ptr<MemoryQueue> q, int64_t size) : queue(std::move(q)), size(size) {}
  void OnDone(const Error& err) override {
    if (auto q = queue.lock()) q->OnDone(*this, err);
  }

  // Weak: queued items hold their handles, so a strong reference would keep
  // a queue dropped with items still in it alive for ever.
  std::weak_ptr<MemoryQueue> queue;
  const int64_t size;
  // Guarded by the queue's mutex.
  bool has_result = false;
  Error result;
  bool called = false;
  std::condition_variable_any result_cv;
};

MemoryQueue::MemoryQueue(const QueueSettings& set)
    : ref_counter_(set.reference_counter),
      sizer_(exporterhelper::NewSizer(set.sizer_type)),
      cap_(set.capacity),
      wait_for_result_(set.wait_for_result),
      block_on_overflow_(set.block_on_overflow) {}

Error MemoryQueue::Offer(const Context& ctx, const RequestPtr& req) {
  const int64_t s = sizer_.Sizeof(*req);
  if (s == 0) return {};
  if (s < 0) return ErrInvalidSize();
  if (s > cap_) return ErrSizeTooLarge();
  if (ref_counter_ != nullptr) ref_counter_->Ref(*req);
  std::unique_lock lock(mu_);
  Error err;
  while (!stopped_ && size_ + s > cap_) {
    if (!block_on_overflow_) {
      err = ErrQueueIsFull();
      break;
    }
    if (Error werr = has_more_space_.Wait(ctx, lock)) {
      err = werr;
      break;
    }
  }
  if (!err && stopped_) err = ErrQueueStopped();
  if (err) {
    lock.unlock();
    if (ref_counter_ != nullptr) ref_counter_->Unref(*req);
    return err;
  }
  size_ += s;
  auto handle = std::make_shared<Handle>(weak_from_this(), s);
  // A context that can neither be cancelled nor expire is kept as it is.
  const bool detached = !ctx.StopToken().stop_possible() && !ctx.Deadline();
  items_.push_back(Item{wait_for_result_ || detached ? ctx : ctx.WithoutCancel(), req, handle});
  has_more_elements_.notify_one();
  if (!wait_for_result_) return {};
  // Either may be taken when both are ready; the request stays queued and
  // is exported when the caller's context ends first.
  if (!ctx.Wait(handle->result_cv, lock, [&] { return handle->has_result; })) {
    Error cerr = ctx.Err();
    return cerr ? cerr : Context::Canceled();
  }
  return handle->result;
}

int64_t MemoryQueue::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

int64_t MemoryQueue::BlockedOffers() const {
  std::lock_guard lock(mu_);
  return has_more_space_.Waiting();
}

std::optional<ReadableQueue::Item> MemoryQueue::Read(const Context&) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!items_.empty()) {
      Item item = std::move(items_.front());
      items_.pop_front();
      return item;
    }
    if (stopped_) return std::nullopt;
    has_more_elements_.wait(lock);
  }
}

void MemoryQueue::OnDone(Handle& h, const Error& err) {
  std::lock_guard lock(mu_);
  if (h.called) Misuse("OnDone called twice for one request");
  h.called = true;
  size_ -= h.size;
  has_more_space_.Signal();
  if (wait_for_result_) {
    h.result = err;
    h.has_result = true;
    h.result_cv.notify_all();
  }
}

Error MemoryQueue::Shutdown(const Context&) {
  std::lock_guard lock(mu_);
  stopped_ = true;
  has_more_elements_.notify_all();
  return {};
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
  {
    std::lock_guard lock(consumers_mu_);
    started_ = true;
  }
  if (queue_->Size() > 0) StartConsumers();
  return {};
}

void AsyncQueue::StartConsumers() {
  std::lock_guard lock(consumers_mu_);
  if (!started_ || stopped_ || consumers_running_.load(std::memory_order_relaxed)) return;
  std::latch running(num_consumers_);
  for (int i = 0; i < num_consumers_; ++i) {
    consumers_.emplace_back([this, &running] {
      running.count_down();
      while (auto item = queue_->Read(Context::Background())) {
        DonePtr done = item->done;
        if (ref_counter_ != nullptr) done = std::make_shared<ReleasingDone>(std::move(done), item->req, ref_counter_);
        consume_(item->ctx, item->req, std::move(done));
      }
    });
  }
  running.wait();
  consumers_running_.store(true, std::memory_order_release);
}

Error AsyncQueue::Shutdown(const Context& ctx) {
  std::vector<std::thread> consumers;
  {
    std::lock_guard lock(consumers_mu_);
    stopped_ = true;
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
