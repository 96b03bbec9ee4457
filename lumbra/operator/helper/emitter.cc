#include "lumbra/operator/helper/emitter.h"

#include "internal/base/thread.h"

namespace quarnel::helper {

namespace {

component::TelemetrySettings Settings(const component::TelemetrySettings& s) { return s; }

template <typename Op>
void InitOutput(Op* op, std::string_view name, const component::TelemetrySettings& settings) {
  // An id and type are given, so the build cannot fail.
  (void)op->Init(NewOutputConfig(std::string(name), std::string(name)), Settings(settings));
}

}  // namespace

BatchingLogEmitter::BatchingLogEmitter(const component::TelemetrySettings& settings, ConsumerFunc consumer,
                                       const BatchingOptions& opts, PlainConsumerFunc plain)
    : consumer_(std::move(consumer)),
      plain_(std::move(plain)),
      max_batch_size_(opts.max_batch_size),
      flush_interval_(opts.flush_interval) {
  InitOutput(this, "batching_log_emitter", settings);
  batch_.reserve(max_batch_size_);
}

BatchingLogEmitter::~BatchingLogEmitter() { (void)Stop(); }  // Stop never fails

std::vector<entry::EntryPtr> BatchingLogEmitter::TakeLocked() {
  std::vector<entry::EntryPtr> out;
  out.reserve(max_batch_size_);
  out.swap(batch_);
  return out;
}

std::vector<entry::EntryPtr> BatchingLogEmitter::MakeNewBatch() {
  std::lock_guard lock(mu_);
  if (batch_.empty()) return {};
  return TakeLocked();
}

Error BatchingLogEmitter::Process(const Context& ctx, entry::EntryPtr e) {
  std::vector<entry::EntryPtr> full;
  {
    std::lock_guard lock(mu_);
    batch_.push_back(std::move(e));
    if (batch_.size() >= max_batch_size_) full = TakeLocked();
  }
  if (!full.empty()) consumer_(ctx, std::move(full));
  return {};
}

Error BatchingLogEmitter::ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) {
  std::vector<entry::EntryPtr> full;
  {
    std::lock_guard lock(mu_);
    for (auto& e : entries) batch_.push_back(std::move(e));
    if (batch_.size() >= max_batch_size_) full = TakeLocked();
  }
  if (!full.empty()) consumer_(ctx, std::move(full));
  return {};
}

bool BatchingLogEmitter::WritePlain(const Context& ctx, const PlainBatch& batch) {
  if (!plain_) return false;
  const size_t n = batch.Records();
  if (n == 0 || n < max_batch_size_) return false;  // the entries would wait in the batch
  {
    std::lock_guard lock(mu_);
    if (!batch_.empty()) return false;  // they would join the entries held
  }
  plain_(ctx, batch);
  return true;
}

Error BatchingLogEmitter::Start(operators::Persister*) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel_ = cancel;
  flusher_ = std::thread([this, ctx = ctx] {
    NameThisThread("log-emitter");
    Flusher(ctx);
  });
  return {};
}

void BatchingLogEmitter::Flusher(Context ctx) {
  while (ctx.Sleep(flush_interval_)) {
    auto batch = MakeNewBatch();
    if (!batch.empty()) consumer_(ctx, std::move(batch));
  }
  auto [final_ctx, release] = Context::Background().WithTimeout(std::chrono::seconds(5));
  auto batch = MakeNewBatch();
  if (!batch.empty()) consumer_(final_ctx, std::move(batch));
  release();
}

Error BatchingLogEmitter::Stop() {
  std::call_once(stop_once_, [this] {
    if (cancel_) cancel_();
    if (flusher_.joinable()) flusher_.join();
  });
  return {};
}

SynchronousLogEmitter::SynchronousLogEmitter(const component::TelemetrySettings& settings, ConsumerFunc consumer,
                                             PlainConsumerFunc plain)
    : consumer_(std::move(consumer)), plain_(std::move(plain)) {
  InitOutput(this, "synchronous_log_emitter", settings);
}

Error SynchronousLogEmitter::Process(const Context& ctx, entry::EntryPtr e) {
  std::vector<entry::EntryPtr> one;
  one.push_back(std::move(e));
  consumer_(ctx, std::move(one));
  return {};
}

Error SynchronousLogEmitter::ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) {
  consumer_(ctx, std::move(entries));
  return {};
}

bool SynchronousLogEmitter::WritePlain(const Context& ctx, const PlainBatch& batch) {
  if (!plain_ || batch.Records() == 0) return false;  // no records: the entries path hands on an empty list
  plain_(ctx, batch);
  return true;
}

}  // namespace quarnel::helper
