#include "exporter/exporterhelper/exporter.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "consumer/consumererror/consumererror.h"
#include "consumer/durable.h"
#include "consumer/finalflush.h"
#include "exporter/exporterhelper/handover.h"
#include "exporter/exporterhelper/obsreport.h"
#include "internal/base/allocator.h"
#include "internal/base/thread.h"
#include "tdata/envelope/envelope.h"

namespace quarnel::exporterhelper {

using namespace std::chrono_literals;

// The drain at stop: when it began, the exports under way and the last
// that made progress, the cancellation of those it gives up, and the totals
// of what it dropped or kept. The first quiet second while exports are
// under way ends the drain for good, with or without a queue: what runs is
// cancelled and nothing more is attempted.
class StopDrain {
 public:
  using Clock = std::chrono::steady_clock;

  StopDrain(Logger logger, std::string message)
      : logger_(std::move(logger).Unsampled()), message_(std::move(message)) {}
  ~StopDrain() { Finish(); }
  StopDrain(const StopDrain&) = delete;
  StopDrain& operator=(const StopDrain&) = delete;

  // The service began to stop: the bound runs from the first call.
  void Begin() {
    int64_t none = 0;
    (void)began_.compare_exchange_strong(none, Now());  // a later call keeps the first instant
  }
  // An export starts: the token that cancels it once given up.
  std::stop_token Started() {
    std::lock_guard lock(mu_);
    ++in_flight_;
    last_start_ = Now();
    ++starts_;
    if (watching_) cv_.notify_all();  // an idle watch looks at it now
    return given_up_.get_token();
  }
  // An export ended; `progress`: it was taken, or failed for good (an
  // answer that retrying cannot change). A refusal that would be retried,
  // a time-out or a cancellation is no progress: a peer that only refuses
  // does not hold the stop. Nor does it earn the sends after it a grace:
  // once stopping, a refusal ends the grace of this exporter's sends until
  // one of them makes progress (a queue that sends what it holds to a peer
  // refusing each at once started a send, and so a grace, every few ms).
  void Ended(bool progress) {
    std::lock_guard lock(mu_);
    --in_flight_;
    if (!progress) {
      if (began_.load() != 0) refused_ = true;
      return;
    }
    last_end_ = Now();
    refused_ = false;
    // Once stopping, the progress counts for every exporter that stops.
    if (began_.load() != 0) StopProgress().store(last_end_);
  }
  static bool Progress(const Error& err) { return !err || consumererror::IsPermanent(err); }
  // The service began to stop: the drain bounds the exports from here on.
  bool Begun() const { return began_.load() != 0; }
  // The drain is over for good: nothing more is attempted.
  bool Over() const { return over_.load(std::memory_order_acquire); }

  // Watches on a thread of its own until Finish, under the rule (or until
  // ctx's end: a later call while watching sets the ctx watched); without
  // a thread, the drain is over at once.
  void Watch(const Context& ctx) {
    Begin();
    std::lock_guard lock(mu_);
    if (Over()) return;
    limit_ = ctx;
    ++limits_;
    if (watching_) {
      cv_.notify_all();
      return;
    }
    watching_ = true;
    finished_ = false;
    const int64_t from = Now();
    Result<std::jthread> t = StartThread("export-drain", [this, from](std::stop_token st) { Loop(from, st); });
    if (!t.ok()) {
      logger_.Error("Cannot watch the drain at shutdown: exports still running are cancelled now",
                    {ErrorField(t.error())});
      EndLocked();
      return;
    }
    watcher_ = std::move(t.value());
  }
  // Ends the watch (the drain is done) and waits for it.
  void Finish() {
    std::jthread w;
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      watching_ = false;
      w = std::move(watcher_);
    }
    cv_.notify_all();
    if (w.joinable()) w.join();
  }

  // From here on what fails or is kept is counted for the one record of
  // LogTotals instead of logged request by request.
  void Count() { counting_.store(true, std::memory_order_release); }
  bool Counting() const { return counting_.load(std::memory_order_acquire); }
  void Dropped(int64_t n, const Error& err) { Add(dropped_, n, err); }
  // The one record of what failed, and the one of what a queue kept in
  // storage holds for the next start (never handed out, or interrupted by
  // the stop).
  void LogTotals(const std::optional<queuebatch::Queue::Stored>& kept) {
    Totals dropped;
    {
      std::lock_guard lock(totals_mu_);
      dropped = std::exchange(dropped_, {});
    }
    if (dropped.requests > 0) {
      logger_.Error(
          "Exporting failed at shutdown. Dropping data." + message_,
          {ErrorField(dropped.first), {"dropped_items", dropped.items}, {"dropped_requests", dropped.requests}});
    }
    if (kept && kept->requests > 0) {
      logger_.Info(std::to_string(kept->requests) + " requests kept in the persistent queue for the next start",
                   {{"kept_requests", kept->requests}, {"kept_items", kept->items}});
    }
  }

 private:
  struct Totals {
    int64_t items = 0;
    int64_t requests = 0;
    Error first;
  };
  static int64_t Now() { return Clock::now().time_since_epoch().count(); }
  // The last export of the agent's stopping exporters that made progress.
  static std::atomic<int64_t>& StopProgress() {
    static std::atomic<int64_t> last{0};
    return last;
  }
  static Clock::time_point At(int64_t t) { return Clock::time_point(Clock::duration(t)); }

  void Add(Totals& t, int64_t n, const Error& err) {
    std::lock_guard lock(totals_mu_);
    t.items += n;
    ++t.requests;
    if (!t.first) t.first = err;
  }

  // Caller holds mu_: the drain is over, what runs is cancelled.
  void EndLocked() {
    over_.store(true, std::memory_order_release);
    given_up_.request_stop();
  }

  void Loop(int64_t from, const std::stop_token& st) {
    std::unique_lock lock(mu_);
    while (!finished_) {
      const Context ctx = limit_;
      const Clock::time_point now = Clock::now();
      Clock::time_point bound = At(began_.load()) + kDrainBound;
      if (auto dl = ctx.Deadline(); dl && *dl < bound) bound = *dl;
      Clock::time_point quiet = At(std::max({from, last_end_, StopProgress().load()})) + kDrainQuiet;
      if (!refused_) quiet = std::max(quiet, At(last_start_) + kDrainGrace);
      if (now >= bound || ctx.StopToken().stop_requested() || st.stop_requested()) {
        EndLocked();
        return;
      }
      // Exports under way and none made progress or started for a second:
      // the peer is not taking what it is sent, and what comes later (a
      // processor's final flush) would wait on it the same way.
      if (now >= quiet && in_flight_ > 0) {
        EndLocked();
        return;
      }
      // Idle: an export that starts wakes the watch (Started); the limit's
      // cancellation is looked at within a quiet period.
      const Clock::time_point next = now >= quiet ? now + kDrainQuiet : quiet;
      cv_.wait_until(lock, st, std::min(next, bound), [this, seen = limits_, started = starts_] {
        return finished_ || limits_ != seen || starts_ != started;
      });
    }
  }

  Logger logger_;
  const std::string message_;
  std::atomic<int64_t> began_{0};
  std::atomic<bool> over_{false};
  std::atomic<bool> counting_{false};
  std::mutex mu_;  // guards what follows
  std::condition_variable_any cv_;
  Context limit_ = Context::Background();  // the drain ends with it too
  uint64_t limits_ = 0;                    // changes of limit_
  int64_t in_flight_ = 0;
  int64_t last_start_ = 0;
  int64_t last_end_ = 0;
  // Since the stop began, an export of this exporter was refused (or timed
  // out, or was cancelled) and none made progress after it: its later sends
  // have no grace.
  bool refused_ = false;
  uint64_t starts_ = 0;  // exports started, for the watch to wake on
  std::stop_source given_up_;
  bool watching_ = false;
  bool finished_ = false;
  std::jthread watcher_;
  std::mutex totals_mu_;
  Totals dropped_;
};

// The hand-over at a reload (handover.h) as one exporter sees it: whether
// it hands on what it holds, and what it handed on.
struct HandOverState {
  std::atomic<bool> on{false};
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> items{0};
};

namespace {

// How long the offers of what a predecessor handed over wait, together,
// for room in the successor's queue.
constexpr auto kHandOverRoom = std::chrono::milliseconds(500);

// Puts a request for the successor when this exporter hands on what it
// holds and no caller waits for the request's result.
bool HandOn(HandOverState& state, const component::ID& id, const std::string& signal, const Context& ctx,
            const RequestPtr& req) {
  if (!state.on.load(std::memory_order_acquire) || queuebatch::CallerAwaitsResult(ctx)) return false;
  const int64_t n = req->ItemsCount();
  if (!handover::Put(id, signal, ctx, req)) return false;
  state.requests.fetch_add(1);
  state.items.fetch_add(n);
  return true;
}

template <class B>
struct Signal;

template <>
struct Signal<tlog::Logs> {
  static constexpr std::string_view kName = "logs";
  static constexpr std::string_view kNilPush = "nil PushLogs";
  static constexpr std::string_view kNilConverter = "nil RequestFromLogsFunc";
  static constexpr std::string_view kConvertFailed = "Failed to convert logs. Dropping data.";
  static constexpr std::string_view kDroppedField = "dropped_log_records";
  static RequestPtr Wrap(tlog::Logs b) { return NewLogsRequest(std::move(b)); }
  static const ReferenceCounter& Refs() { return LogsReferenceCounter(); }
  static auto Marshal(const tlog::Logs& b) { return tlog::ProtoMarshaler().MarshalLogs(b); }
  static auto Unmarshal(std::span<const uint8_t> bytes) { return tlog::ProtoUnmarshaler().UnmarshalLogs(bytes); }
  static auto Store(const Context& ctx, const tlog::Logs& b, const envelope::Options& opts) {
    return envelope::MarshalLogs(ctx, b, opts);
  }
  static auto Load(std::span<const uint8_t> bytes) { return envelope::UnmarshalLogs(bytes); }
};
template <>
struct Signal<tmetric::Metrics> {
  static constexpr std::string_view kName = "metrics";
  static constexpr std::string_view kNilPush = "nil PushMetrics";
  static constexpr std::string_view kNilConverter = "nil RequestFromMetricsFunc";
  static constexpr std::string_view kConvertFailed = "Failed to convert metrics. Dropping data.";
  static constexpr std::string_view kDroppedField = "dropped_data_points";
  static RequestPtr Wrap(tmetric::Metrics b) { return NewMetricsRequest(std::move(b)); }
  static const ReferenceCounter& Refs() { return MetricsReferenceCounter(); }
  static auto Marshal(const tmetric::Metrics& b) { return tmetric::ProtoMarshaler().MarshalMetrics(b); }
  static auto Unmarshal(std::span<const uint8_t> bytes) { return tmetric::ProtoUnmarshaler().UnmarshalMetrics(bytes); }
  static auto Store(const Context& ctx, const tmetric::Metrics& b, const envelope::Options& opts) {
    return envelope::MarshalMetrics(ctx, b, opts);
  }
  static auto Load(std::span<const uint8_t> bytes) { return envelope::UnmarshalMetrics(bytes); }
};
template <>
struct Signal<ttrace::Traces> {
  static constexpr std::string_view kName = "traces";
  static constexpr std::string_view kNilPush = "nil PushTraces";
  static constexpr std::string_view kNilConverter = "nil RequestFromTracesFunc";
  static constexpr std::string_view kConvertFailed = "Failed to convert traces. Dropping data.";
  static constexpr std::string_view kDroppedField = "dropped_spans";
  static RequestPtr Wrap(ttrace::Traces b) { return NewTracesRequest(std::move(b)); }
  static const ReferenceCounter& Refs() { return TracesReferenceCounter(); }
  static auto Marshal(const ttrace::Traces& b) { return ttrace::ProtoMarshaler().MarshalTraces(b); }
  static auto Unmarshal(std::span<const uint8_t> bytes) { return ttrace::ProtoUnmarshaler().UnmarshalTraces(bytes); }
  static auto Store(const Context& ctx, const ttrace::Traces& b, const envelope::Options& opts) {
    return envelope::MarshalTraces(ctx, b, opts);
  }
  static auto Load(std::span<const uint8_t> bytes) { return envelope::UnmarshalTraces(bytes); }
};
template <>
struct Signal<tprofile::Profiles> {
  static constexpr std::string_view kName = "profiles";
  static constexpr std::string_view kNilPush = "nil PushProfiles";
  static constexpr std::string_view kNilConverter = "nil RequestFromProfilesFunc";
  static constexpr std::string_view kConvertFailed = "Failed to convert profiles. Dropping data.";
  static constexpr std::string_view kDroppedField = "dropped_samples";
  static RequestPtr Wrap(tprofile::Profiles b) { return NewProfilesRequest(std::move(b)); }
  static const ReferenceCounter& Refs() { return ProfilesReferenceCounter(); }
  static auto Marshal(const tprofile::Profiles& b) { return tprofile::ProtoMarshaler().MarshalProfiles(b); }
  static auto Unmarshal(std::span<const uint8_t> bytes) {
    return tprofile::ProtoUnmarshaler().UnmarshalProfiles(bytes);
  }
  static auto Store(const Context& ctx, const tprofile::Profiles& b, const envelope::Options& opts) {
    return envelope::MarshalProfiles(ctx, b, opts);
  }
  static auto Load(std::span<const uint8_t> bytes) { return envelope::UnmarshalProfiles(bytes); }
};

// An encoding that stores envelopes; the exporter hands it the metadata keys
// its batching is partitioned by, the only client metadata it stores.
class EnvelopeEncodingBase : public queuebatch::Encoding {
 public:
  virtual std::shared_ptr<const queuebatch::Encoding> WithMetadataKeys(std::vector<std::string> keys) const = 0;
};

// Requests stored as envelopes (batch and request context); a stored value
// that is not an envelope is read as a plain OTLP export request with an
// empty context.
template <class B>
class EnvelopeEncoding final : public EnvelopeEncodingBase {
 public:
  explicit EnvelopeEncoding(std::vector<std::string> metadata_keys = {})
      : opts_{.metadata_keys = std::move(metadata_keys)} {}
  Result<std::vector<uint8_t>> Marshal(const Context& ctx, const Request& req) const override {
    const auto* typed = dynamic_cast<const BatchRequest<B, !std::is_same_v<B, tprofile::Profiles>>*>(&req);
    if (typed == nullptr) return ErrInvalidInputType();
    if constexpr (!std::is_same_v<B, tprofile::Profiles>) {
      // Queued in memory as its protobuf encoding, its records let go (a
      // request a reload hands to a queue kept in storage): stored from the
      // encoding. One that holds only the body it sends cannot be stored.
      if (typed->Released()) {
        const SharedBytes* kept = typed->KeptEncoding();
        if (kept == nullptr) return Error::New("the request holds only the body it sends: it cannot be stored");
        auto batch = Signal<B>::Unmarshal(kept->Span());
        if (!batch.ok()) return batch.error();
        return Signal<B>::Store(ctx, *batch, opts_);
      }
    }
    return Signal<B>::Store(ctx, typed->Batch(), opts_);
  }
  std::shared_ptr<const queuebatch::Encoding> WithMetadataKeys(std::vector<std::string> keys) const override {
    return std::make_shared<EnvelopeEncoding<B>>(std::move(keys));
  }
  Result<std::pair<Context, RequestPtr>> Unmarshal(std::span<const uint8_t> bytes) const override {
    auto stored = Signal<B>::Load(bytes);
    if (stored.ok()) return std::make_pair(stored->ctx, Signal<B>::Wrap(std::move(stored->batch)));
    if (!Is(stored.error(), envelope::ErrInvalidFormat())) return stored.error();
    auto batch = Signal<B>::Unmarshal(bytes);
    if (!batch.ok()) return batch.error();
    return std::make_pair(Context::Background(), Signal<B>::Wrap(std::move(batch).value()));
  }

 private:
  envelope::Options opts_;
};

template <class B>
class SignalExporter final : public exporter::Exporter<B>,
                             public consumer::DurableConsumer,
                             public component::StopListener {
 public:
  SignalExporter(std::shared_ptr<BaseExporter> base, RequestConverterFunc<B> converter, Logger logger)
      : base_(std::move(base)), converter_(std::move(converter)), logger_(std::move(logger)) {}

  consumer::Capabilities Capabilities() const override { return base_->Capabilities(); }
  bool Durable() const override { return base_->Durable(); }
  Error Consume(const Context& ctx, B batch) override {
    const int64_t n = consumer::BatchTraits<B>::ItemCount(batch);
    const B batch_view = batch;  // shares the batch's state
    Result<RequestPtr> req = converter_(ctx, std::move(batch));
    if (!req.ok()) {
      logger_.Error(Signal<B>::kConvertFailed, {{std::string(Signal<B>::kDroppedField), n}, ErrorField(req.error())});
      return consumererror::NewPermanent(req.error());
    }
    // A shared batch is not cut into parts: the parts are made of a copy.
    // Nor is the batch of a caller that waits for a batched export's
    // result: the batcher moves its records into the batch it sends, and a
    // refusal must leave them in the caller's batch, which sends it again.
    if (base_->BatchesWaitingCallers() || (batch_view.IsReadOnly() && base_->Splits(*req.value()))) {
      B copy = consumer::BatchTraits<B>::New();
      batch_view.CopyTo(copy);
      req = converter_(ctx, std::move(copy));
      if (!req.ok()) return consumererror::NewPermanent(req.error());
      return base_->Send(ctx, req.value());
    }
    if constexpr (!std::is_same_v<B, tprofile::Profiles>) {
      if (!batch_view.IsReadOnly() && dynamic_cast<const BatchRequest<B, true>*>(req.value().get()) != nullptr) {
        return base_->Send(ctx, req.value(), PartsOf(ctx, batch_view, req.value()));
      }
    }
    return base_->Send(ctx, req.value());
  }
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    return base_->Start(ctx, host);
  }
  Error Shutdown(const Context& ctx) override { return base_->Shutdown(ctx); }
  void StopBegins() override { base_->ReleaseWaiters(); }

 private:
  // A request cut into parts: the parts take all of the caller's records
  // (the last one too, which would otherwise stay the caller's batch), and
  // each refused part gives its records back, in order, so that a caller
  // told of a refusal holds exactly the records not taken, and sends them
  // again with no loss and no repeat. A part keeps a view of its records:
  // an export that was tried lets the request's own batch go.
  BaseExporter::Parts PartsOf(const Context& ctx, const B& batch, const RequestPtr& measured) {
    return {.detach = [this, &ctx, &batch, &measured]() -> Result<RequestPtr> {
              B own = consumer::BatchTraits<B>::New();
              detail::ResourceEntries(batch).MoveAndAppendTo(detail::ResourceEntries(own));
              const B back = own;
              Result<RequestPtr> req = converter_(ctx, std::move(own));
              // Not converted: the records go back, the caller's batch is whole.
              if (!req.ok()) {
                detail::ResourceEntries(back).MoveAndAppendTo(detail::ResourceEntries(batch));
                return req;
              }
              // The size Splits measured is the same records': no second pass.
              const auto* from = dynamic_cast<const BatchRequest<B, true>*>(measured.get());
              auto* to = dynamic_cast<BatchRequest<B, true>*>(req.value().get());
              if (from != nullptr && to != nullptr && from->Sizes().BytesSize() != SizeCache::kUnset) {
                to->SetBytesSize(from->Sizes().BytesSize());
              }
              return req;
            },
            .hold = [&batch](const RequestPtr& part) -> std::function<void()> {
              const auto* r = dynamic_cast<const BatchRequest<B, true>*>(part.get());
              if (r == nullptr) return {};
              return [view = r->Batch(), &batch] {
                detail::ResourceEntries(view).MoveAndAppendTo(detail::ResourceEntries(batch));
              };
            }};
  }

  std::shared_ptr<BaseExporter> base_;
  RequestConverterFunc<B> converter_;
  Logger logger_;
};

template <class B>
Result<ExporterPtr<B>> NewRequestExporter(const component::CreateSettings& set, RequestConverterFunc<B> converter,
                                          RequestConsumeFunc push, const Options& opts,
                                          BaseExporter::EncodeAheadFunc encode_ahead = {}) {
  if (!converter) return Error::New(std::string(Signal<B>::kNilConverter));
  if (!push) return Error::New("nil RequestConsumeFunc");
  auto base = BaseExporter::New(set, std::string(Signal<B>::kName), std::move(push), opts);
  if (!base.ok()) return base.error();
  if (encode_ahead) base.value()->SetEncodeAhead(std::move(encode_ahead));
  return ExporterPtr<B>(
      std::make_shared<SignalExporter<B>>(std::move(base).value(), std::move(converter), set.telemetry.logger));
}

template <class B>
Result<ExporterPtr<B>> NewBatchExporter(const component::CreateSettings& set, const component::ConfigPtr& cfg,
                                        consumer::ConsumeFunc<B> push, Options opts) {
  if (cfg == nullptr) return Error::New("nil config");
  if (!push) return Error::New(std::string(Signal<B>::kNilPush));
  if (!opts.queue_batch_settings) {
    static const auto kEncoding = std::make_shared<EnvelopeEncoding<B>>();
    opts.queue_batch_settings = queuebatch::Settings{.reference_counter = &Signal<B>::Refs(), .encoding = kEncoding};
  }
  return NewRequestExporter<B>(
      set, [](const Context&, B batch) -> Result<RequestPtr> { return Signal<B>::Wrap(std::move(batch)); },
      [push = std::move(push)](const Context& ctx, const RequestPtr& req) {
        using R = BatchRequest<B, !std::is_same_v<B, tprofile::Profiles>>;
        return push(ctx, static_cast<const R&>(*req).Batch());
      },
      opts);
}

template <class B>
Result<ExporterPtr<B>> NewEncodeOnceExporter(const component::CreateSettings& set, const component::ConfigPtr& cfg,
                                             EncodeOnce<B> push, Options opts) {
  if (cfg == nullptr) return Error::New("nil config");
  if (!push.encode || !push.finish || !push.send) return Error::New(std::string(Signal<B>::kNilPush));
  if (!opts.queue_batch_settings) {
    static const auto kEncoding = std::make_shared<EnvelopeEncoding<B>>();
    opts.queue_batch_settings = queuebatch::Settings{.reference_counter = &Signal<B>::Refs(), .encoding = kEncoding};
  }
  // The encoding of a request is its measurement: made on the sending
  // thread, in place of the size pass the queue's bound would run, and kept
  // for the first attempt unless the request is split.
  // The encoder's first buffer is sized by the bytes per item of the last
  // encoding, an eighth more: room that fits without growing (a copy of
  // all written so far) and is filled enough to be kept without a copy.
  BaseExporter::EncodeAheadFunc ahead;
  if (push.proto) {
    auto per_item = std::make_shared<std::atomic<double>>(0.0);
    ahead = [encode = push.encode, per_item](Request& req, int64_t part_bytes) {
      auto* r = dynamic_cast<BatchRequest<B, true>*>(&req);
      if (r == nullptr || r->Released() || r->Sizes().BytesSize() != SizeCache::kUnset) return;
      const auto items = static_cast<double>(r->ItemsCount());
      const double room = items * per_item->load(std::memory_order_relaxed) * 1.125;
      Result<SharedBytes> encoded = encode(r->Batch(), static_cast<size_t>(room));
      if (encoded.ok() && items > 0) {
        per_item->store(static_cast<double>(encoded->size()) / items, std::memory_order_relaxed);
      }
      if (!encoded.ok()) {
        r->KeepEncoding(std::move(encoded));  // the first attempt fails with it
        return;
      }
      const auto size = static_cast<int64_t>(encoded->size());
      r->SetBytesSize(size);
      if (size > part_bytes) return;  // split into parts, each encoded by its first attempt
      r->ReleaseBatch(size);
      r->KeepEncoding(std::move(encoded));
    };
  }
  return NewRequestExporter<B>(
      set, [](const Context&, B batch) -> Result<RequestPtr> { return Signal<B>::Wrap(std::move(batch)); },
      [push = std::move(push)](const Context& ctx, const RequestPtr& req) -> Error {
        auto& r = static_cast<BatchRequest<B, true>&>(*req);
        if (!r.Body()) {
          std::optional<Result<SharedBytes>> kept = r.TakeEncoding();
          const bool encoded_here = !kept;  // and its records let go here
          Result<SharedBytes> encoded = kept ? std::move(*kept) : [&] {
            const int64_t measured = push.proto ? r.Sizes().BytesSize() : SizeCache::kUnset;
            return push.encode(r.Batch(), measured > 0 ? static_cast<size_t>(measured) : 0);
          }();
          if (!encoded.ok()) return consumererror::NewPermanent(encoded.error());
          const size_t encoded_size = encoded->size();
          r.ReleaseBatch(push.proto ? std::optional<int64_t>(static_cast<int64_t>(encoded_size)) : std::nullopt);
          // Whether the body is the encoding itself (sent uncompressed) or
          // other bytes, after which the encoding is gone.
          const auto encoding_at = reinterpret_cast<uintptr_t>(encoded->data());
          Result<EncodedBody> body = push.finish(std::move(*encoded));
          if (!body.ok()) return consumererror::NewPermanent(body.error());
          const auto sent_at = reinterpret_cast<uintptr_t>(body->bytes.data());
          const bool sends_encoding = sent_at != 0 && sent_at >= encoding_at && sent_at < encoding_at + encoded_size;
          r.SetBody(std::make_shared<const EncodedBody>(std::move(*body)));
          // A large request let go here (its encoding, or its records):
          // its pages go back to the system before the export waits on its
          // peer. An encoding made on the sending thread and sent as it is
          // stays the body, and nothing large was let go on this thread:
          // the records were, on the sending thread, which builds the next
          // batch in their pages at once.
          if (encoded_here || !sends_encoding) allocator::AfterRelease(encoded_size);
        }
        return push.send(ctx, *r.Body());
      },
      opts, std::move(ahead));
}

}  // namespace

Result<std::shared_ptr<BaseExporter>> BaseExporter::New(const component::CreateSettings& set, std::string signal,
                                                        RequestConsumeFunc push, const Options& opts) {
  std::shared_ptr<BaseExporter> be(new BaseExporter());
  be->set_ = set;
  be->signal_ = std::move(signal);
  TimeoutConfig timeout = NewDefaultTimeoutConfig();
  configretry::BackOffConfig retry;
  // The options, in order.
  be->start_ = opts.start;
  if (opts.capabilities) be->caps_ = *opts.capabilities;
  if (opts.timeout) timeout = *opts.timeout;
  if (opts.retry) {
    if (opts.retry->enabled) {
      retry = *opts.retry;
    } else {
      be->export_failure_message_ += " Try enabling retry_on_failure config option to retry on retryable errors.";
    }
  }
  if (opts.queue_batch_settings) be->queue_batch_settings_ = *opts.queue_batch_settings;
  if (opts.queue) {
    if (!be->queue_batch_settings_.encoding) {
      return Error::New("WithQueue option is not available for the new request exporters, use WithQueueBatch instead");
    }
    if (Error err = be->ApplyQueueBatch(*opts.queue, be->queue_batch_settings_)) return err;
  }
  if (opts.queue_batch) {
    if (Error err = be->ApplyQueueBatch(opts.queue_batch->config, opts.queue_batch->settings)) return err;
  }

  be->hand_over_ = std::make_shared<HandOverState>();
  // The chain, from the push stage up.
  be->first_sender_ = NewPushSender(std::move(push));
  if (timeout.timeout != Duration::zero()) be->first_sender_ = NewTimeoutSender(timeout, be->first_sender_);
  if (retry.enabled) {
    // Without a queue the caller itself waits out the retries: an unbounded
    // give-up time would hold it for good, so the default bound applies.
    if (!be->queue_cfg_ && retry.max_elapsed_time == Duration::zero()) {
      retry.max_elapsed_time = 300s;
      set.telemetry.logger.Warn(
          "max_elapsed_time 0 is taken as 5m0s: without a sending queue the caller waits out the retries",
          {{"key", "exporters::" + set.id.String() + "::retry_on_failure::max_elapsed_time"}});
    }
    // Every send is bounded by the drain at a stop, which cancels what the
    // backend does not answer: a retry under way is left to it.
    RetryOptions retry_options = opts.retry_options;
    retry_options.cancel_retry_at_shutdown = false;
    // Nor is a retry waiting when the exporter shuts down given up: sent
    // once more under the drain, unless a reload hands it on.
    retry_options.attempt_at_shutdown = [hand_over = be->hand_over_] {
      return !hand_over->on.load(std::memory_order_acquire);
    };
    be->retry_sender_ = std::make_shared<RetrySender>(retry, set.telemetry.logger, be->first_sender_,
                                                      std::move(retry_options));
    be->first_sender_ = be->retry_sender_;
  }
  const bool batching = be->queue_cfg_ && be->queue_cfg_->batch.HasValue();
  auto obs = ObsReportSender::New(set.id, set.telemetry, be->signal_, be->first_sender_, batching, opts.attrs);
  if (!obs.ok()) return obs.error();
  be->first_sender_ = obs.value();
  if (batching) be->caps_.mutates_data = true;
  be->losses_ = LossLog::New(set.telemetry.logger);
  be->drain_ = std::make_shared<StopDrain>(set.telemetry.logger, be->export_failure_message_);
  if (be->queue_cfg_) {
    SenderPtr next = be->first_sender_;
    const std::string message = be->export_failure_message_;
    std::shared_ptr<LossLog> losses = be->losses_;
    std::shared_ptr<ObsReportSender> stats = obs.value();
    std::shared_ptr<StopDrain> drain = be->drain_;
    auto on_dropped = [stats, message, losses, drain](const Context&, int64_t n, const Error& err) {
      stats->RecordDropped(n, err);
      if (drain->Counting()) {
        drain->Dropped(n, err);
      } else {
        losses->Record(Level::Error, "Exporting failed. Dropping data." + message, "dropped", n, {ErrorField(err)});
      }
    };
    auto qb = queuebatch::NewQueueBatch(
        queuebatch::AllSettings{.settings = be->queue_batch_settings_,
                                .signal = be->signal_,
                                .id = set.id,
                                .telemetry = set.telemetry,
                                .on_dropped = on_dropped},
        *be->queue_cfg_,
        [next, message, losses, stats, drain, stored = be->queue_cfg_->storage.has_value(), hand_over = be->hand_over_,
         id = set.id, signal = be->signal_](const Context& ctx, const RequestPtr& req) {
          // At a reload the successor sends it: not attempted here.
          if (HandOn(*hand_over, id, signal, ctx, req)) return Error{};
          const int64_t n = req->ItemsCount();
          Error err;
          if (drain->Over()) {
            // The drain at shutdown is over: not even attempted.
            err = NewShutdownErr(Context::Canceled());
            if (!stored) stats->RecordDropped(n, err);
          } else {
            auto cancellable = ctx.WithCancel();
            const Context& attempt = cancellable.first;
            auto& cancel = cancellable.second;  // a plain name: clang 14 lets a lambda capture it
            std::stop_callback on_over(drain->Started(), [&cancel] { cancel(); });
            err = next->Send(attempt, req);
            cancel();
            drain->Ended(StopDrain::Progress(err));
            // Interrupted, or refused in a way a retry could change, while
            // handing on: the successor sends it (once: it was not taken).
            if (err && !consumererror::IsPermanent(err) && HandOn(*hand_over, id, signal, ctx, req)) return Error{};
            if (err && drain->Over() && !IsShutdownErr(err)) err = NewShutdownErr(err);
          }
          if (!err) return err;
          // A persistent queue keeps a request that shutdown interrupted and
          // sends it after the next start: nothing is dropped.
          const bool kept = stored && IsShutdownErr(err);
          if (drain->Counting()) {
            // What is kept is named once the queue is shut down; a caller
            // told how its export ended holds its data (its refusal is
            // logged where it is told).
            if (!kept && !queuebatch::CallerAwaitsResult(ctx)) drain->Dropped(n, err);
          } else if (kept) {
            losses->Record(Level::Info,
                           "Exporting interrupted by shutdown. Data kept in the persistent queue for the next start.",
                           "kept", n, {ErrorField(err)});
          } else {
            losses->Record(Level::Error, "Exporting failed. Dropping data." + message, "dropped", n, {ErrorField(err)});
          }
          return err;
        });
    if (!qb.ok()) return qb.error();
    if (!be->queue_cfg_->storage) be->part_bytes_ = be->queue_cfg_->max_unencoded_bytes;
    be->queue_sender_ = qb.value();
    be->first_sender_ = qb.value();
  }
  return be;
}

Error BaseExporter::ApplyQueueBatch(const configoptional::Optional<queuebatch::Config>& cfg,
                                    queuebatch::Settings settings) {
  const queuebatch::Config* c = cfg.Get();
  if (c == nullptr) {
    export_failure_message_ += " Try enabling sending_queue to survive temporary failures.";
    return {};
  }
  if (c->storage && !settings.encoding) {
    return Error::New("`Settings.Encoding` must not be nil when persistent queue is enabled");
  }
  if (const queuebatch::BatchConfig* b = c->batch.Get(); b != nullptr && !b->partition.metadata_keys.empty()) {
    if (settings.partitioner)
      return Error::New("cannot use metadata_keys when a custom partitioner is already configured");
    if (settings.merge_ctx) {
      return Error::New("cannot use metadata_keys when a custom merge function is already configured");
    }
    settings.partitioner = std::make_shared<queuebatch::MetadataKeysPartitioner>(b->partition.metadata_keys);
    settings.merge_ctx = queuebatch::NewMetadataKeysMergeCtx(b->partition.metadata_keys);
    // Stored requests keep the keys their partitions are told apart by.
    if (const auto* env = dynamic_cast<const EnvelopeEncodingBase*>(settings.encoding.get()); env != nullptr) {
      settings.encoding = env->WithMetadataKeys(b->partition.metadata_keys);
    }
  }
  queue_batch_settings_ = std::move(settings);
  queue_cfg_ = *c;
  return {};
}

bool BaseExporter::Splits(const Request& req) const { return part_bytes_ > 0 && req.BytesSize() > part_bytes_; }

bool BaseExporter::BatchesWaitingCallers() const {
  return queue_sender_ != nullptr && queue_cfg_ && queue_cfg_->wait_for_result && queue_cfg_->batch.Get() != nullptr;
}

Error BaseExporter::Send(const Context& ctx, const RequestPtr& req, const Parts& hooks) {
  // Nothing to export: no request is sent, no counter moves.
  if (req->ItemsCount() == 0) return {};
  if (encode_ahead_ && part_bytes_ > 0 && queue_cfg_ && queue_cfg_->batch.Get() == nullptr) {
    encode_ahead_(*req, part_bytes_);
  }
  std::vector<RequestPtr> parts;
  Error split_err;
  if (Splits(*req)) {
    RequestPtr whole = req;
    if (hooks.detach) {
      Result<RequestPtr> own = hooks.detach();
      if (!own.ok()) return consumererror::NewPermanent(own.error());
      whole = own.value();
    }
    // Cut by items, which never drops a record, into parts of the bound's
    // size on average.
    const int64_t items = whole->ItemsCount();
    const auto per_part = static_cast<int64_t>(static_cast<double>(items) * static_cast<double>(part_bytes_) /
                                               static_cast<double>(whole->BytesSize()));
    MergeSplitResult split = whole->MergeSplit(ctx, std::max<int64_t>(per_part, 1), SizerType::Items(), nullptr);
    parts = std::move(split.requests);
    split_err = split.err;
  } else {
    parts.push_back(req);
  }
  // Every part is offered (a refused one is counted by the queue), the
  // first error returned.
  Error first;
  int64_t rejected = 0;
  for (const RequestPtr& part : parts) {
    const int64_t n = part->ItemsCount();
    std::function<void()> give_back = hooks.hold ? hooks.hold(part) : nullptr;
    Error err = queue_sender_ ? first_sender_->Send(ctx, part) : SendInFlight(ctx, part);
    if (!err) continue;
    if (give_back) give_back();
    rejected += n;
    if (!first) first = err;
  }
  if (first) {
    losses_->Record(Level::Error, "Exporting failed. Rejecting data." + export_failure_message_, "rejected", rejected,
                    {ErrorField(first)});
    return first;
  }
  // Records that fit in no part (their number is not known here).
  if (split_err) {
    losses_->Record(Level::Error, "Exporting failed. Rejecting data." + export_failure_message_, "rejected", 0,
                    {ErrorField(split_err)});
    return consumererror::NewPermanent(split_err);
  }
  return {};
}

Error BaseExporter::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  if (Error err = start_.Start(ctx, host)) return err;
  if (queue_sender_) {
    if (Error err = queue_sender_->Start(ctx, host)) return err;
  }
  TakeHandedOver();
  return {};
}

void BaseExporter::BeginHandOver() {
  if (queue_sender_ == nullptr || Durable()) return;
  if (handover::HasHeir(set_.id, signal_)) hand_over_->on.store(true, std::memory_order_release);
}

void BaseExporter::TakeHandedOver() {
  std::vector<handover::Held> held = handover::Take(set_.id, signal_);
  if (held.empty()) return;
  // Offered as a final flush: none waits for its result, and together they
  // wait at most kHandOverRoom for room in the queue. A queue kept in
  // storage takes them past its capacity, as it takes a final flush.
  const Context::Clock::time_point until = Context::Clock::now() + kHandOverRoom;
  int64_t taken_requests = 0;
  int64_t taken_items = 0;
  int64_t dropped_requests = 0;
  int64_t dropped_items = 0;
  Error first;
  for (handover::Held& h : held) {
    const int64_t n = h.req->ItemsCount();
    Error err;
    if (queue_sender_) {
      auto [offer, cancel] = consumer::WithFinalFlush(h.ctx.WithoutCancel()).WithDeadline(until);
      err = queue_sender_->Send(offer, h.req);
      cancel();
    } else {
      err = Error::New("no sending_queue to take it");
    }
    if (err) {
      ++dropped_requests;
      dropped_items += n;
      if (!first) first = err;
    } else {
      ++taken_requests;
      taken_items += n;
    }
  }
  const Logger& log = set_.telemetry.logger;
  if (taken_requests > 0) {
    log.Info("Took over " + std::to_string(taken_requests) + " requests from the exporter this reload replaced",
             {{"handed_requests", taken_requests}, {"handed_items", taken_items}});
  }
  if (dropped_requests > 0) {
    log.Unsampled().Error(
        "Exporting failed at reload: the sending queue has no room for what was handed over. "
        "Dropping data." +
            export_failure_message_,
        {ErrorField(first), {"dropped_items", dropped_items}, {"dropped_requests", dropped_requests}});
  }
}

Error BaseExporter::SendInFlight(const Context& ctx, const RequestPtr& req) {
  if (drain_->Over()) return ErrStopping();
  // A processor's final flush has a deadline for the wait for room in a
  // sending queue; without one, the drain bounds the send, and a backend
  // that takes it keeps it going (two exporters behind one pipeline, 0.6 s
  // each, lost the second's flush at the deadline).
  const Context parent = consumer::IsFinalFlush(ctx) && drain_->Begun() ? ctx.WithoutCancel() : ctx;
  auto cancellable = parent.WithCancel();
  const Context& attempt = cancellable.first;
  auto& cancel = cancellable.second;  // a plain name: clang 14 lets a lambda capture it
  const std::stop_token given_up = drain_->Started();
  std::stop_callback on_over(given_up, [&cancel] { cancel(); });
  Error err = first_sender_->Send(attempt, req);
  cancel();
  drain_->Ended(StopDrain::Progress(err));
  // Cancelled by the stop: the caller is told that the agent is stopping
  // (a retryable answer), not of the cancellation.
  if (err && given_up.stop_requested()) return ErrStopping();
  return err;
}

Error BaseExporter::ErrStopping() {
  static const Error kErr = NewShutdownErr(Error::New("export cancelled: the agent is stopping"));
  return kErr;
}

void BaseExporter::ReleaseWaiters() {
  BeginHandOver();
  drain_->Begin();
  if (queue_sender_) {
    // What fails or is kept from here on is logged in the one record.
    drain_->Count();
    queue_sender_->ReleaseWaiters();
  }
  // Exports in flight, queued or not, go on while the peer takes them,
  // under the drain's rule, from the stop's beginning: the components
  // before this one, shut down first, are not held by a peer that takes
  // nothing.
  drain_->Watch(Context::Background());
  // The batches begun leave now, within the drain, not at their flush
  // timeout or once the receivers are shut down: a caller waiting for the
  // result of one is told how the backend answered.
  if (queue_sender_) queue_sender_->FlushAtStop();
}

Error BaseExporter::Shutdown(const Context& ctx) {
  BeginHandOver();
  std::vector<Error> errs;
  if (retry_sender_) errs.push_back(retry_sender_->Shutdown(ctx));
  if (queue_sender_) {
    // The queue drains while its exports end, within the bound (or ctx's
    // end, if earlier): then the exports still running are cancelled and
    // the rest fail at once.
    drain_->Count();
    drain_->Watch(ctx);
    errs.push_back(queue_sender_->Shutdown(ctx));
    drain_->Finish();
    drain_->LogTotals(queue_sender_->GetQueue()->KeptForNextStart());
    if (const int64_t handed = hand_over_->requests.load(); handed > 0) {
      set_.telemetry.logger.Info(
          "Handed " + std::to_string(handed) + " requests over to the exporter that replaces this one",
          {{"handed_requests", handed}, {"handed_items", hand_over_->items.load()}});
    }
  } else {
    drain_->Finish();
  }
  losses_->Flush();
  return Join(errs, kErrorListSeparator);
}

Result<ExporterPtr<tlog::Logs>> NewLogsRequest(const Context&, const component::CreateSettings& set,
                                               RequestConverterFunc<tlog::Logs> converter, RequestConsumeFunc push,
                                               const Options& opts) {
  return NewRequestExporter<tlog::Logs>(set, std::move(converter), std::move(push), opts);
}
Result<ExporterPtr<tmetric::Metrics>> NewMetricsRequest(const Context&, const component::CreateSettings& set,
                                                        RequestConverterFunc<tmetric::Metrics> converter,
                                                        RequestConsumeFunc push, const Options& opts) {
  return NewRequestExporter<tmetric::Metrics>(set, std::move(converter), std::move(push), opts);
}
Result<ExporterPtr<ttrace::Traces>> NewTracesRequest(const Context&, const component::CreateSettings& set,
                                                     RequestConverterFunc<ttrace::Traces> converter,
                                                     RequestConsumeFunc push, const Options& opts) {
  return NewRequestExporter<ttrace::Traces>(set, std::move(converter), std::move(push), opts);
}
Result<ExporterPtr<tprofile::Profiles>> NewProfilesRequest(const Context&, const component::CreateSettings& set,
                                                           RequestConverterFunc<tprofile::Profiles> converter,
                                                           RequestConsumeFunc push, const Options& opts) {
  return NewRequestExporter<tprofile::Profiles>(set, std::move(converter), std::move(push), opts);
}

Result<ExporterPtr<tlog::Logs>> NewLogs(const Context&, const component::CreateSettings& set,
                                        const component::ConfigPtr& cfg, consumer::ConsumeLogsFunc push,
                                        const Options& opts) {
  return NewBatchExporter<tlog::Logs>(set, cfg, std::move(push), opts);
}
Result<ExporterPtr<tmetric::Metrics>> NewMetrics(const Context&, const component::CreateSettings& set,
                                                 const component::ConfigPtr& cfg, consumer::ConsumeMetricsFunc push,
                                                 const Options& opts) {
  return NewBatchExporter<tmetric::Metrics>(set, cfg, std::move(push), opts);
}
Result<ExporterPtr<ttrace::Traces>> NewTraces(const Context&, const component::CreateSettings& set,
                                              const component::ConfigPtr& cfg, consumer::ConsumeTracesFunc push,
                                              const Options& opts) {
  return NewBatchExporter<ttrace::Traces>(set, cfg, std::move(push), opts);
}
Result<ExporterPtr<tprofile::Profiles>> NewProfiles(const Context&, const component::CreateSettings& set,
                                                    const component::ConfigPtr& cfg, consumer::ConsumeProfilesFunc push,
                                                    const Options& opts) {
  return NewBatchExporter<tprofile::Profiles>(set, cfg, std::move(push), opts);
}

Result<ExporterPtr<tlog::Logs>> NewLogs(const Context&, const component::CreateSettings& set,
                                        const component::ConfigPtr& cfg, EncodeOnce<tlog::Logs> push,
                                        const Options& opts) {
  return NewEncodeOnceExporter<tlog::Logs>(set, cfg, std::move(push), opts);
}
Result<ExporterPtr<tmetric::Metrics>> NewMetrics(const Context&, const component::CreateSettings& set,
                                                 const component::ConfigPtr& cfg, EncodeOnce<tmetric::Metrics> push,
                                                 const Options& opts) {
  return NewEncodeOnceExporter<tmetric::Metrics>(set, cfg, std::move(push), opts);
}
Result<ExporterPtr<ttrace::Traces>> NewTraces(const Context&, const component::CreateSettings& set,
                                              const component::ConfigPtr& cfg, EncodeOnce<ttrace::Traces> push,
                                              const Options& opts) {
  return NewEncodeOnceExporter<ttrace::Traces>(set, cfg, std::move(push), opts);
}

std::shared_ptr<const queuebatch::Encoding> LogsEncoding(std::vector<std::string> metadata_keys) {
  return std::make_shared<EnvelopeEncoding<tlog::Logs>>(std::move(metadata_keys));
}
std::shared_ptr<const queuebatch::Encoding> MetricsEncoding(std::vector<std::string> metadata_keys) {
  return std::make_shared<EnvelopeEncoding<tmetric::Metrics>>(std::move(metadata_keys));
}
std::shared_ptr<const queuebatch::Encoding> TracesEncoding(std::vector<std::string> metadata_keys) {
  return std::make_shared<EnvelopeEncoding<ttrace::Traces>>(std::move(metadata_keys));
}
std::shared_ptr<const queuebatch::Encoding> ProfilesEncoding(std::vector<std::string> metadata_keys) {
  return std::make_shared<EnvelopeEncoding<tprofile::Profiles>>(std::move(metadata_keys));
}

}  // namespace quarnel::exporterhelper
