// Every exporter is assembled here: a push function, its settings and its
// options become a consumer of one signal whose batches pass
//
//   queue stage -> export statistics -> retry -> time-out -> push
//
// Stages not configured are left out; statistics and push are always there.
//
//   auto exp = exporterhelper::NewLogs(ctx, set, cfg, push,
//                                      {.timeout = cfg.timeout, .retry = cfg.retry_on_failure,
//                                       .queue = cfg.sending_queue});
//
// Creation texts: "nil config", "nil PushLogs" (and siblings),
// "nil RequestFromLogsFunc" (and siblings), "nil RequestConsumeFunc",
// "WithQueue option is not available for the new request exporters, use
// WithQueueBatch instead", "`Settings.Encoding` must not be nil when
// persistent queue is enabled", "cannot use metadata_keys when a custom
// partitioner is already configured", "cannot use metadata_keys when a
// custom merge function is already configured".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "component/exporter/exporter.h"
#include "component/settings.h"
#include "config/configoptional/optional.h"
#include "config/configretry/backoff.h"
#include "consumer/consumer.h"
#include "exporter/exporterhelper/batchrequest.h"
#include "exporter/exporterhelper/queuebatch/queuebatch.h"
#include "exporter/exporterhelper/sender.h"
#include "internal/base/loss_log.h"

namespace quarnel::exporterhelper {

// The queue configuration together with the settings it is built with.
struct QueueBatchOption {
  configoptional::Optional<queuebatch::Config> config{};
  queuebatch::Settings settings{};
};

// The options, applied in the order of the fields.
struct Options {
  component::StartFunc start{};
  std::optional<consumer::Capabilities> capabilities{};
  std::optional<TimeoutConfig> timeout{};             // 0: no time-out stage
  std::optional<configretry::BackOffConfig> retry{};  // disabled: a hint in the failure logs
  std::optional<queuebatch::Settings> queue_batch_settings{};
  // With the current queue-batch settings, which must have an encoding.
  std::optional<configoptional::Optional<queuebatch::Config>> queue{};
  std::optional<QueueBatchOption> queue_batch{};
  std::vector<telemetry::KeyValue> attrs{};  // added to the export counters
  RetryOptions retry_options{};              // clock and random draws of the retry stage
};

// The drain at stop. From the moment the service begins to stop (before
// any component is shut down), a sending queue goes on exporting what it
// holds, and an export in flight without a queue goes on, while the
// exporter makes progress: an export of any exporter that is stopping was
// taken, or failed for good (an answer retrying cannot change), within the
// last kDrainQuiet, or one of this exporter's exports started within the
// last kDrainGrace. A refusal that would be retried, a time-out or a
// cancellation is no progress, and once one of this exporter's exports
// ended so after the stop began, its later sends have no grace until one
// makes progress (a queue sending to a peer that refuses each at once
// would start a send every few ms). Once exports are under way, the stop
// began kDrainQuiet ago and nothing made progress since, or once
// kDrainBound has passed since the stop began (the same instant for every
// exporter of the agent), the exports still running are cancelled, what
// the queue still holds fails without an attempt, and so does every later
// send. The
// progress is the agent's, not the exporter's: exporters without a queue
// behind one pipeline are called one after the other, and the second's
// quiet second must not start only when the first gave up. A send that
// starts late has kDrainGrace, a backend that answers takes it in that
// time. Chosen well inside the 30 s the shipped systemd unit gives the
// stop (TimeoutStopSec).
inline constexpr std::chrono::seconds kDrainQuiet{1};
inline constexpr std::chrono::milliseconds kDrainGrace{200};
inline constexpr std::chrono::seconds kDrainBound{10};

class StopDrain;
struct HandOverState;

class BaseExporter {
 public:
  static Result<std::shared_ptr<BaseExporter>> New(const component::CreateSettings& set, std::string signal,
                                                   RequestConsumeFunc push, const Options& opts);

  // With a memory sending queue, a request whose bytes pass the queue's
  // max_unencoded_bytes is split before it is queued into parts of as many
  // items each as make that size on average (every record kept, however
  // large: a record is never cut); each part is offered, and the first
  // refusal is returned. A request of no items is dropped here: nothing is
  // sent or counted, and Send succeeds. With parts hooks, a request that
  // is split is first detached from the caller's batch (detach: a request
  // that holds all of its records), and each part is given to hold before
  // it is offered; what hold returns is run once that part was refused
  // (it gives the part's records back to the caller's batch).
  struct Parts {
    std::function<Result<RequestPtr>()> detach;
    std::function<std::function<void()>(const RequestPtr& part)> hold;
  };
  Error Send(const Context& ctx, const RequestPtr& req, const Parts& hooks = {});
  // Whether a caller waits for the result of an export that its records
  // share with other callers' (a memory queue with wait_for_result that
  // batches): such a caller's records are sent from a copy.
  bool BatchesWaitingCallers() const;
  // Whether Send splits req (its size is measured, and cached, here).
  bool Splits(const Request& req) const;
  // Encodes a request before Send measures it, the encoding's length being
  // its bytes size (EncodeOnce with a protobuf encoding); given the size
  // past which Send splits, it keeps the encoding and lets the records go
  // when the request is not split.
  using EncodeAheadFunc = std::function<void(Request& req, int64_t part_bytes)>;
  void SetEncodeAhead(EncodeAheadFunc fn) { encode_ahead_ = std::move(fn); }
  // Starts the queue, then offers it what the exporter of the same ID and
  // signal in the service a reload replaced handed over (handover.h).
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host);
  // Retry stage first (waits end), then the queue (drains), then the
  // exporter's own shutdown; errors joined with "; ". The queue drains
  // while exports end (kDrainQuiet, kDrainBound): then the exports still
  // running are cancelled and the requests not yet sent fail at once, with
  // the shutdown error. A persistent queue stops handing out at once and
  // keeps what it holds for the next start. What failed from the drain's
  // start on is logged in one record with its total ("Exporting failed at
  // shutdown. Dropping data.", "dropped_items"; not a request whose caller
  // waits for its result and is told), and what a persistent queue keeps in
  // another ("N requests kept in the persistent queue for the next start",
  // "kept_requests", "kept_items"). At a reload that keeps this exporter
  // (handover.h) a memory queue hands on what it would send instead, in
  // one record ("Handed N requests over to the exporter that replaces this
  // one", "handed_requests", "handed_items").
  Error Shutdown(const Context& ctx);
  // The service begins to stop: offers waiting in the queue are let go
  // (queuebatch::Queue::ReleaseWaiters), the batches the queue's batcher
  // began are sent now (their exports have the drain's time, and a caller
  // waiting for the result of one is told how the backend answered), and
  // the drain's rule applies from now on to the exports, queued or not:
  // those it gives up are cancelled; without a queue they fail with an
  // error their callers answer as unavailable (OTLP/HTTP: 503). A retry
  // being sent is left to the drain too, not cut when the retry stage
  // stops: a backend that answers it has taken it.
  void ReleaseWaiters();

  consumer::Capabilities Capabilities() const { return caps_; }
  // True when the sending queue is kept in storage: a batch is stored
  // before Send returns.
  bool Durable() const { return queue_sender_ != nullptr && queue_cfg_ && queue_cfg_->storage.has_value(); }
  const std::string& ExportFailureMessage() const { return export_failure_message_; }

 private:
  BaseExporter() = default;
  // Without a queue: one send, cancelled when the drain at stop is over.
  Error SendInFlight(const Context& ctx, const RequestPtr& req);
  // "interrupted due to shutdown: export cancelled: the agent is stopping".
  static Error ErrStopping();
  Error ApplyQueueBatch(const configoptional::Optional<queuebatch::Config>& cfg, queuebatch::Settings settings);
  // At a reload (handover.h): a memory queue whose exporter has a
  // successor hands on from now on what it would send; the successor
  // offers what it is handed to its own queue as it starts.
  void BeginHandOver();
  void TakeHandedOver();

  component::StartFunc start_;
  component::CreateSettings set_;
  std::string signal_;
  std::string export_failure_message_;
  std::shared_ptr<queuebatch::QueueBatch> queue_sender_;
  std::shared_ptr<RetrySender> retry_sender_;
  SenderPtr first_sender_;
  consumer::Capabilities caps_;
  queuebatch::Settings queue_batch_settings_;
  std::optional<queuebatch::Config> queue_cfg_;
  // The bytes above which Send splits a request; 0: no split.
  int64_t part_bytes_ = 0;
  // Set only where nothing after Send reads a request's records: a memory
  // queue with a bound on unencoded bytes and no batching of its own.
  EncodeAheadFunc encode_ahead_;
  // The drain at stop: its progress, its end, what it lost.
  std::shared_ptr<StopDrain> drain_;
  std::shared_ptr<HandOverState> hand_over_;
  // The records of data dropped or refused, bounded in rate (written at
  // the latest when Shutdown ends).
  std::shared_ptr<LossLog> losses_;
};

template <class B>
using RequestConverterFunc = std::function<Result<RequestPtr>(const Context&, B)>;

template <class B>
using ExporterPtr = std::shared_ptr<exporter::Exporter<B>>;

// Request-based constructors.
Result<ExporterPtr<tlog::Logs>> NewLogsRequest(const Context& ctx, const component::CreateSettings& set,
                                               RequestConverterFunc<tlog::Logs> converter, RequestConsumeFunc push,
                                               const Options& opts = {});
Result<ExporterPtr<tmetric::Metrics>> NewMetricsRequest(const Context& ctx, const component::CreateSettings& set,
                                                        RequestConverterFunc<tmetric::Metrics> converter,
                                                        RequestConsumeFunc push, const Options& opts = {});
Result<ExporterPtr<ttrace::Traces>> NewTracesRequest(const Context& ctx, const component::CreateSettings& set,
                                                     RequestConverterFunc<ttrace::Traces> converter,
                                                     RequestConsumeFunc push, const Options& opts = {});
Result<ExporterPtr<tprofile::Profiles>> NewProfilesRequest(const Context& ctx, const component::CreateSettings& set,
                                                           RequestConverterFunc<tprofile::Profiles> converter,
                                                           RequestConsumeFunc push, const Options& opts = {});

// A push in three steps for exporters whose request body is the same on
// every attempt: encode turns the batch into the request's encoding, finish
// turns that into the body sent (compressing it), send sends a body. The
// first attempt of a request encodes it and lets its records go at once
// (they are not held while the body is compressed, sent and retried); the
// later attempts send the body kept. An encode or finish failure is
// permanent. For logs, metrics and traces.
//
// encode is given the room to take at once for the encoding: the request's
// bytes size when it is already measured (with `proto` the encoding's exact
// length), an estimate from the last encoding when it is encoded before it
// is queued, else 0 (not known). With `proto` and a memory queue bounding the
// unencoded bytes (max_unencoded_bytes) without batching of its own, the
// request is encoded before it is queued instead of being measured by a
// size pass: the encoding's length is the bytes size the bound counts, and
// a request not split into parts is queued holding only its encoding (the
// first attempt finishes it). An encoding that would be split is dropped
// and its parts are encoded by their first attempts.
template <class B>
struct EncodeOnce {
  std::function<Result<SharedBytes>(const B&, size_t expected_size)> encode;
  bool proto = true;  // encode gives the protobuf encoding, whose size is the request's bytes size
  std::function<Result<EncodedBody>(SharedBytes)> finish;
  std::function<Error(const Context&, const EncodedBody&)> send;
};

// Constructors over a batch push function; they give the queue the
// signal's reference counter and stored form.
Result<ExporterPtr<tlog::Logs>> NewLogs(const Context& ctx, const component::CreateSettings& set,
                                        const component::ConfigPtr& cfg, consumer::ConsumeLogsFunc push,
                                        const Options& opts = {});
Result<ExporterPtr<tmetric::Metrics>> NewMetrics(const Context& ctx, const component::CreateSettings& set,
                                                 const component::ConfigPtr& cfg, consumer::ConsumeMetricsFunc push,
                                                 const Options& opts = {});
Result<ExporterPtr<ttrace::Traces>> NewTraces(const Context& ctx, const component::CreateSettings& set,
                                              const component::ConfigPtr& cfg, consumer::ConsumeTracesFunc push,
                                              const Options& opts = {});
Result<ExporterPtr<tprofile::Profiles>> NewProfiles(const Context& ctx, const component::CreateSettings& set,
                                                    const component::ConfigPtr& cfg, consumer::ConsumeProfilesFunc push,
                                                    const Options& opts = {});
Result<ExporterPtr<tlog::Logs>> NewLogs(const Context& ctx, const component::CreateSettings& set,
                                        const component::ConfigPtr& cfg, EncodeOnce<tlog::Logs> push,
                                        const Options& opts = {});
Result<ExporterPtr<tmetric::Metrics>> NewMetrics(const Context& ctx, const component::CreateSettings& set,
                                                 const component::ConfigPtr& cfg, EncodeOnce<tmetric::Metrics> push,
                                                 const Options& opts = {});
Result<ExporterPtr<ttrace::Traces>> NewTraces(const Context& ctx, const component::CreateSettings& set,
                                              const component::ConfigPtr& cfg, EncodeOnce<ttrace::Traces> push,
                                              const Options& opts = {});

// The stored form of each signal's requests: an envelope of the batch and
// the request context (tdata/envelope), keeping of the client metadata only
// metadata_keys and never a credential header; plain OTLP export requests
// read too. A queue whose batching is partitioned by metadata_keys gets an
// encoding that keeps those keys in place of the one in its settings.
std::shared_ptr<const queuebatch::Encoding> LogsEncoding(std::vector<std::string> metadata_keys = {});
std::shared_ptr<const queuebatch::Encoding> MetricsEncoding(std::vector<std::string> metadata_keys = {});
std::shared_ptr<const queuebatch::Encoding> TracesEncoding(std::vector<std::string> metadata_keys = {});
std::shared_ptr<const queuebatch::Encoding> ProfilesEncoding(std::vector<std::string> metadata_keys = {});

}  // namespace quarnel::exporterhelper
