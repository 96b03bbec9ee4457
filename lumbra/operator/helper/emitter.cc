/*
 * Gathers log entries into one batch guarded by mu_ and passes whole batches to a consumer
 * function; the synchronous variant holds nothing and passes every call straight through. In the
 * batching emitter Process and ProcessBatch go through Add, which takes out a filled batch on the
 * caller's thread, while Flusher takes out the rest on a tick and once more at the end. Both ways
 * meet in HandOn, which runs the consumer with mu_ released and then reports the outcome to the
 * waiting Takes.
 */
#include "lumbra/operator/helper/emitter.h"

#include "internal/base/thread.h"
#include "lumbra/lumbraerrors/errors.h"

namespace quarnel::helper {

namespace {

component::TelemetrySettings Settings(const component::TelemetrySettings& s) { return s; }

template <typename Op>
void InitOutput(Op* op, std::string_view name, const component::TelemetrySettings& settings) {
  // An id and type are given, so the build cannot fail.
  (void)op->Init(NewOutputConfig(std::string(name), std::string(name)), Settings(settings));
}

// The bytes of an entry's body that count towards kMaxBatchBytes.
size_t BodyBytes(const entry::Entry& e) {
  // Only texts directly in a map body count: members of 10 and 20 text bytes give 30, and a text
  // nested in a further map adds nothing.
  if (auto text = e.body.AsText()) return text->size();
  size_t n = 0;
  if (const entry::Map* m = e.body.AsMap()) {
    for (const auto& member : *m) {
      if (auto text = member.second.AsText()) n += text->size();
    }
  }
  return n;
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

void Takes::Hold() {
  std::lock_guard lock(mu_);
  ++held_;
}

// Ends one Hold. A refusal sticks: a later batch that was taken does not clear err_. The notify
// comes after the unlock, so the Takes must still be alive; the shared_ptr in HandOn's batch sees
// to that.
void Takes::Done(const Error& err) {
  {
    std::lock_guard lock(mu_);
    if (Is(err, lumbraerrors::ErrNotTaken())) err_ = err;
    --held_;
  }
  cv_.notify_all();
}

void Takes::Note(const Error& err) {
  if (!Is(err, lumbraerrors::ErrNotTaken())) return;
  std::lock_guard lock(mu_);
  err_ = err;
}

Error Takes::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return held_ == 0; });
  return err_;
}

// The caller holds mu_. The swap leaves batch_ empty with room for a full batch, and the state
// that describes the batch is reset with it, so nothing carries over to the next one.
BatchingLogEmitter::Taken BatchingLogEmitter::TakeLocked() {
  Taken out{.entries = {}, .takes = std::move(takes_), .rereads = rereads_};
  out.entries.reserve(max_batch_size_);
  out.entries.swap(batch_);
  batch_bytes_ = 0;
  takes_.clear();
  rereads_ = true;
  return out;
}

BatchingLogEmitter::Taken BatchingLogEmitter::MakeNewBatch() {
  std::lock_guard lock(mu_);
  if (batch_.empty()) return {};
  return TakeLocked();
}

// Must run without mu_, so that other calls can go on adding while the consumer works. The context
// passed on carries the mark of the batch, not of the caller: when a marked call fills a batch
// that also holds 3 unmarked entries, taken.rereads is false and the mark is taken back.
Error BatchingLogEmitter::HandOn(const Context& ctx, Taken taken) {
  const Context use = Rereads(ctx) == taken.rereads ? ctx : taken.rereads ? WithRereads(ctx) : WithoutRereads(ctx);
  Error err = consumer_(use, std::move(taken.entries));
  for (const auto& t : taken.takes) t->Done(err);
  return err;
}

Error BatchingLogEmitter::Add(const Context& ctx, std::vector<entry::EntryPtr>& entries) {
  if (entries.empty()) return {};
  const RereadsRefused* mark = ctx.Value<RereadsRefused>();
  const bool rereads = mark != nullptr && mark->on;
  std::shared_ptr<Takes> takes;
  bool own = false;  // no Takes came with the call: it waits here
  if (rereads) {
    takes = mark->takes;
    if (!takes) {
      takes = std::make_shared<Takes>();
      own = true;
    }
  }
  Taken full;
  bool after_final = false;
  {
    std::lock_guard lock(mu_);
    // Flusher sets flushed_ in the same locked section that takes the last batch, so entries
    // either got into that batch or are seen here as late; none stay behind in batch_.
    if (flushed_) {
      after_final = true;
    } else {
      if (batch_.empty()) rereads_ = true;
      rereads_ = rereads_ && rereads;
      for (auto& e : entries) {
        batch_bytes_ += BodyBytes(*e);
        batch_.push_back(std::move(e));
      }
      // Checked after the whole call was added, so a call is not split: with a limit of 100, 80
      // held entries and 30 new ones go out as 110.
      if (batch_.size() >= max_batch_size_ || batch_bytes_ >= kMaxBatchBytes) {
        full = TakeLocked();
      } else if (takes && (takes_.empty() || takes_.back() != takes)) {
        // Held before mu_ is released, so that Done cannot run first. Only calls in a row share a
        // Hold: for calls with A, B, A, A is listed twice and gets Done twice.
        takes->Hold();
        takes_.push_back(takes);
      }
    }
  }
  // After the final flush nothing would hand the entries on: they go at once.
  if (after_final) return HandOn(ctx, Taken{.entries = std::move(entries), .takes = {}, .rereads = rereads});
  if (!full.entries.empty()) {
    Error err = HandOn(ctx, std::move(full));
    if (takes) takes->Note(err);
    return err;
  }
  // The entries are handed on by a call that fills the batch, the next tick
  // or the final flush, whichever comes first.
  if (own) return takes->Wait();
  return {};
}

Error BatchingLogEmitter::Process(const Context& ctx, entry::EntryPtr e) {
  std::vector<entry::EntryPtr> one;
  one.push_back(std::move(e));
  return Add(ctx, one);
}

Error BatchingLogEmitter::ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) {
  return Add(ctx, entries);
}

std::optional<Error> BatchingLogEmitter::WritePlain(const Context& ctx, const PlainBatch& batch) {
  if (!plain_) return std::nullopt;
  const size_t n = batch.Records();
  if (n == 0 || n < max_batch_size_) return std::nullopt;  // the entries would wait in the batch
  {
    std::lock_guard lock(mu_);
    if (!batch_.empty()) return std::nullopt;  // they would join the entries held
  }
  return plain_(ctx, batch);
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
    Taken batch = MakeNewBatch();
    if (!batch.entries.empty()) (void)HandOn(ctx, std::move(batch));
  }
  // Stop has cancelled ctx by now, so the last hand-on needs a fresh context.
  auto [final_ctx, release] = Context::Background().WithTimeout(std::chrono::seconds(5));
  Taken batch;
  {
    std::lock_guard lock(mu_);
    if (!batch_.empty()) batch = TakeLocked();
    flushed_ = true;
  }
  if (!batch.entries.empty()) (void)HandOn(final_ctx, std::move(batch));
  release();
}

// Without a Start there is no thread to join and nothing is flushed. A caller that comes while the
// first is still joining waits in call_once until that is done.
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
  return consumer_(ctx, std::move(one));
}

Error SynchronousLogEmitter::ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) {
  return consumer_(ctx, std::move(entries));
}

std::optional<Error> SynchronousLogEmitter::WritePlain(const Context& ctx, const PlainBatch& batch) {
  // No records: the entries path hands on an empty list.
  if (!plain_ || batch.Records() == 0) return std::nullopt;
  return plain_(ctx, batch);
}

}  // namespace quarnel::helper
