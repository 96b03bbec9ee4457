// The span and log-record processors of the agent's own telemetry: a
// `simple` processor sends each item as it ends; a `batch` processor queues
// them (at most max_queue_size, later ones dropped) and sends every
// schedule_delay or once max_export_batch_size are waiting, from a thread of
// its own; shutdown sends what is left, within the stop's bound. A failed
// send from the thread goes to the telemetry error handler.
//
//   ExportProcessor<SpanData> p(ProcessorOptionsOf(cfg), [](std::vector<SpanData>& batch) { return Send(batch); });
//   p.OnEnd(std::move(span));
//   p.Shutdown();
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "component/telemetry/telemetry.h"
#include "exporter/exporterhelper/exporter.h"
#include "internal/base/context.h"
#include "internal/base/thread.h"
#include "service/conftelemetry/config.h"

namespace quarnel::service::conftelemetry {

// Defaults of the batch processor.
inline constexpr int64_t kDefaultScheduleDelayMs = 5000;
inline constexpr int64_t kDefaultExportTimeoutMs = 30000;
inline constexpr int64_t kDefaultMaxQueueSize = 2048;
inline constexpr int64_t kDefaultMaxExportBatchSize = 512;

struct ProcessorOptions {
  bool simple = false;
  std::chrono::milliseconds schedule_delay{kDefaultScheduleDelayMs};
  std::chrono::milliseconds export_timeout{kDefaultExportTimeoutMs};
  size_t max_queue_size = kDefaultMaxQueueSize;
  size_t max_export_batch_size = kDefaultMaxExportBatchSize;
};

// The options of a configured processor and its exporter; null exporter for
// a processor kind this build does not know.
template <typename Exporter>
std::pair<ProcessorOptions, const Exporter*> ProcessorOptionsOf(const Processor<Exporter>& p) {
  ProcessorOptions opts;
  if (p.batch) {
    const auto& b = *p.batch;
    if (b.schedule_delay && *b.schedule_delay > 0) opts.schedule_delay = std::chrono::milliseconds(*b.schedule_delay);
    if (b.export_timeout && *b.export_timeout > 0) opts.export_timeout = std::chrono::milliseconds(*b.export_timeout);
    if (b.max_queue_size && *b.max_queue_size > 0) opts.max_queue_size = static_cast<size_t>(*b.max_queue_size);
    if (b.max_export_batch_size && *b.max_export_batch_size > 0) {
      opts.max_export_batch_size = static_cast<size_t>(*b.max_export_batch_size);
    }
    return {opts, &b.exporter};
  }
  if (p.simple) {
    opts.simple = true;
    return {opts, &p.simple->exporter};
  }
  return {opts, nullptr};
}

template <typename Item>
class ExportProcessor {
 public:
  // Sends one batch, ending with the context; may reorder it.
  using SendFunc = std::function<Error(std::vector<Item>&, const Context& ctx)>;

  ExportProcessor(ProcessorOptions opts, SendFunc send) : opts_(opts), send_(std::move(send)) {
    std::tie(stop_ctx_, stop_cancel_) = Context::Background().WithCancel();
    if (!opts_.simple) {
      thread_ = std::thread([this] {
        NameThisThread("telemetry-send");
        Run();
      });
    }
  }
  ~ExportProcessor() { (void)Shutdown(); }
  ExportProcessor(const ExportProcessor&) = delete;
  ExportProcessor& operator=(const ExportProcessor&) = delete;

  void OnEnd(Item d) {
    if (opts_.simple) {
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
      }
      std::vector<Item> one;
      one.push_back(std::move(d));
      if (Error err = Send(one, stop_ctx_)) telemetry::HandleError(err);
      return;
    }
    std::lock_guard lock(mu_);
    if (stopped_ || queue_.size() >= opts_.max_queue_size) return;  // dropped
    queue_.push_back(std::move(d));
    if (queue_.size() >= opts_.max_export_batch_size) cv_.notify_all();
  }

  // Stops the thread and sends what is queued, until the context ends or
  // for at most the exporters' quiet bound (a second): a send under way gets
  // until then, and what is still queued is dropped (an endpoint that
  // answers nothing holds the stop no longer). Later calls do nothing.
  Error Shutdown(const Context& parent = Context::Background()) {
    auto bounded = parent.WithTimeout(exporterhelper::kDrainQuiet);
    Error err = Stop(bounded.first);
    bounded.second();
    return err;
  }

 private:
  // Shutdown's steps, within ctx (bounded).
  Error Stop(const Context& ctx) {
    {
      std::unique_lock lock(mu_);
      if (stopped_) return {};
      stopped_ = true;
      cv_.notify_all();
      cv_.wait_until(lock, *ctx.Deadline(), [&] { return !sending_ || ctx.Done(); });
    }
    stop_cancel_();  // what is still being sent (the thread's, a simple one's) ends now
    if (thread_.joinable()) thread_.join();
    std::vector<Error> errs;
    while (!ctx.Done()) {
      std::vector<Item> batch = Take();
      if (batch.empty()) break;
      if (Error err = Send(batch, ctx)) errs.push_back(err);
    }
    return Join(errs, "; ");
  }

  std::vector<Item> Take() {
    std::lock_guard lock(mu_);
    std::vector<Item> batch;
    while (!queue_.empty() && batch.size() < opts_.max_export_batch_size) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    return batch;
  }

  void Run() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      cv_.wait_for(lock, opts_.schedule_delay,
                   [this] { return stopped_ || queue_.size() >= opts_.max_export_batch_size; });
      if (stopped_) break;
      sending_ = true;
      lock.unlock();
      std::vector<Item> batch = Take();
      if (!batch.empty()) {
        if (Error err = Send(batch, stop_ctx_)) telemetry::HandleError(err);
      }
      lock.lock();
      sending_ = false;
      cv_.notify_all();
    }
  }

  Error Send(std::vector<Item>& batch, const Context& parent) {
    std::lock_guard send(send_mu_);  // one send at a time
    auto [ctx, cancel] = parent.WithTimeout(opts_.export_timeout);
    Error err = send_(batch, ctx);
    cancel();
    return err;
  }

  ProcessorOptions opts_;
  SendFunc send_;
  std::mutex send_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool stopped_ = false;
  bool sending_ = false;                      // the thread sends a batch
  Context stop_ctx_ = Context::Background();  // what the sends run under; cancelled by Shutdown
  Context::CancelFunc stop_cancel_;
  std::thread thread_;
};

}  // namespace quarnel::service::conftelemetry
