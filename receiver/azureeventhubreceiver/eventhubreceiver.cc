/*
 * Turns each event from the handler into a batch of logs, metrics or traces and passes it to the
 * pipeline. New picks the decoder for the one signal served, or leaves it empty when an encoding
 * extension is configured; Start then fills it in before the handler begins to read. Consume runs
 * on the handler's threads, and the error it returns tells the handler whether to offer the event
 * again or pass over it.
 */
#include "receiver/azureeventhubreceiver/eventhubreceiver.h"

#include <chrono>
#include <span>

#include "pkg/translator/azure/azure.h"
#include "pkg/translator/azure/metrics.h"
#include "pkg/translator/azurelogs/azurelogs.h"
#include "tdata/tlog/marshal.h"
#include "tdata/tmetric/marshal.h"
#include "tdata/ttrace/marshal.h"

namespace quarnel::azureeventhubreceiver {

std::string_view SignalName(Signal s) {
  switch (s) {
    case Signal::Logs: return "logs";
    case Signal::Metrics: return "metrics";
    case Signal::Traces: return "traces";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

Result<tlog::Logs> RawLogs(const Event& event) {
  tlog::Logs logs = tlog::NewLogs();
  tlog::LogRecord r = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
  tcommon::ByteSlice body = r.Body().SetEmptyBytes();
  body.FromRaw(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(event.body.data()), event.body.size()));
  r.SetObservedTimestamp(tcommon::Timestamp::FromTime(std::chrono::system_clock::now()));
  // Without an enqueued time the record's timestamp stays unset, and only the observed one tells
  // when the event was read.
  if (event.enqueued_time) r.SetTimestamp(*event.enqueued_time);
  // Properties that cannot become attributes fail the whole event, which ConsumeOne then reports
  // as undecodable.
  if (Error err = r.Attributes().FromRaw(event.properties)) return err;
  return logs;
}

namespace {

// A view of the event's body without a copy, so it is valid only while the event lives.
std::span<const uint8_t> Bytes(const Event& e) {
  return {reinterpret_cast<const uint8_t*>(e.body.data()), e.body.size()};
}

}  // namespace

EventHubReceiver::EventHubReceiver(Signal signal, const Config& cfg, const component::CreateSettings& set)
    : signal_(signal), encoding_(cfg.encoding), logger_(set.telemetry.logger) {}

// handler_ is the last member declared and so the first destroyed. Its destructor joins the
// reading threads while the decoders, consumers and obs_ that they use through Consume still
// exist; moving handler_ up in the class would break this.
EventHubReceiver::~EventHubReceiver() = default;

Result<std::shared_ptr<EventHubReceiver>> EventHubReceiver::New(Signal signal, const Config& cfg,
                                                                const component::CreateSettings& set,
                                                                HubClientFactory hubs, HandlerTimings timings) {
  // std::make_shared cannot reach the private constructor, hence the plain new.
  std::shared_ptr<EventHubReceiver> r(new EventHubReceiver(signal, cfg, set));
  const std::string version = set.build_info.version;
  if (!cfg.encoding) {
    const bool raw = cfg.format == kFormatRaw;
    switch (signal) {
      case Signal::Logs:
        if (raw) {
          r->logs_decoder_ = RawLogs;
        } else if (cfg.apply_semantic_conventions) {
          // The lambda takes its own copy of the unmarshaler, as u ends with this block.
          azurelogs::ResourceLogsUnmarshaler u{version, r->logger_, cfg.time_formats.logs};
          r->logs_decoder_ = [u](const Event& e) { return u.UnmarshalLogs(e.body); };
        } else {
          azure::ResourceLogsUnmarshaler u{version, r->logger_, cfg.time_formats.logs};
          r->logs_decoder_ = [u](const Event& e) { return u.UnmarshalLogs(e.body); };
        }
        break;
      case Signal::Metrics: {
        // The raw decoder yields log records only, so metrics, and traces below, are refused at
        // creation rather than at the first event.
        if (raw) return Error::New("raw format not supported for Metrics");
        azure::ResourceMetricsUnmarshaler u{version, r->logger_, cfg.time_formats.metrics, cfg.metric_aggregation};
        r->metrics_decoder_ = [u](const Event& e) { return u.UnmarshalMetrics(e.body); };
        break;
      }
      case Signal::Traces: {
        if (raw) return Error::New("raw format not supported for Traces");
        azure::TracesUnmarshaler u{version, r->logger_, cfg.time_formats.traces};
        r->traces_decoder_ = [u](const Event& e) { return u.UnmarshalTraces(e.body); };
        break;
      }
    }
  }
  Result<std::shared_ptr<receiverhelper::ObsReport>> obs = receiverhelper::ObsReport::New(
      {.receiver_id = set.id, .transport = "event", .receiver_settings = set});
  if (!obs.ok()) return obs.error();
  r->obs_ = *obs;
  r->handler_ = std::make_unique<Handler>(cfg, set, std::move(hubs), timings);
  // A bare pointer is enough, because the receiver owns the handler; a shared pointer back would
  // keep both alive forever.
  r->handler_->SetDataConsumer(r.get());
  return r;
}

// Call only with encoding_ set. The cast gives null when the extension does not implement the
// unmarshaler interface of the served signal. Each decoder lambda holds a shared pointer, so the
// extension object lives at least as long as the decoder.
Error EventHubReceiver::SetEncodingUnmarshaler(const std::shared_ptr<component::Host>& host) {
  component::Extensions extensions = host->GetExtensions();
  const std::string id = encoding_->String();
  auto it = extensions.find(*encoding_);
  if (it == extensions.end()) return Errorf("encoding extension {} not found", Quote(id));
  switch (signal_) {
    case Signal::Logs: {
      auto u = std::dynamic_pointer_cast<tlog::Unmarshaler>(it->second);
      if (!u) return Errorf("extension {} is not a logs unmarshaler", Quote(id));
      logs_decoder_ = [u](const Event& e) { return u->UnmarshalLogs(Bytes(e)); };
      break;
    }
    case Signal::Metrics: {
      auto u = std::dynamic_pointer_cast<tmetric::Unmarshaler>(it->second);
      if (!u) return Errorf("extension {} is not a metrics unmarshaler", Quote(id));
      metrics_decoder_ = [u](const Event& e) { return u->UnmarshalMetrics(Bytes(e)); };
      break;
    }
    case Signal::Traces: {
      auto u = std::dynamic_pointer_cast<ttrace::Unmarshaler>(it->second);
      if (!u) return Errorf("extension {} is not a traces unmarshaler", Quote(id));
      traces_decoder_ = [u](const Event& e) { return u->UnmarshalTraces(Bytes(e)); };
      break;
    }
  }
  return {};
}

Error EventHubReceiver::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  // The decoder has to be in place before Run, whose threads may call Consume at once: calling an
  // empty std::function throws.
  if (encoding_) {
    if (Error err = SetEncodingUnmarshaler(host)) return err;
  }
  return handler_->Run(ctx, host);
}

// Close joins the reading threads, so none of them is still inside Consume when this returns.
Error EventHubReceiver::Shutdown(const Context& ctx) { return handler_->Close(ctx); }

namespace {

// Decodes, hands on and reports one event of batch type B.
template <class B, class Decoder, class Start, class End>
Error ConsumeOne(const Context& ctx, const Event& event, const Decoder& decode, const consumer::ConsumerPtr<B>& next,
                 const Logger& logger, std::string_view what, Start start, End end) {
  // The context that start returns goes on to the next consumer and to end, which ties the
  // delivery to the reported operation.
  Context op = start(ctx);
  Result<B> batch = decode(event);
  if (!batch.ok()) {
    logger.Error("error decoding message", {ErrorField(batch.error())});
    // ErrUndecodable is wrapped in for Handler::Deliver, which passes over such an event. Without
    // it the failure could count as a refusal, and the same bytes would be offered over and over.
    return Error::Wrapping("failed to unmarshal " + std::string(what) + ": " + batch.error().Message(),
                           {ErrUndecodable(), batch.error()});
  }
  // With no next consumer set, the event counts as accepted. A consumer's error goes back
  // unchanged, because Deliver checks whether it is permanent.
  Error err = next ? next->Consume(op, *batch) : Error();
  end(op, err);
  return err;
}

}  // namespace

// The signal is fixed at construction, so one decoder and one consumer are in use. A refused event
// comes through here anew at each offer and is decoded and reported each time.
Error EventHubReceiver::Consume(const Context& ctx, const Event& event) {
  const receiverhelper::ObsReport& obs = *obs_;
  switch (signal_) {
    case Signal::Logs:
      return ConsumeOne<tlog::Logs>(
          ctx, event, logs_decoder_, next_logs_, logger_, "logs", [&](const Context& c) { return obs.StartLogsOp(c); },
          [&](const Context& c, const Error& e) { obs.EndLogsOp(c, "azure_event_hub", 1, e); });
    case Signal::Metrics:
      return ConsumeOne<tmetric::Metrics>(
          ctx, event, metrics_decoder_, next_metrics_, logger_, "metrics",
          [&](const Context& c) { return obs.StartMetricsOp(c); },
          [&](const Context& c, const Error& e) { obs.EndMetricsOp(c, "azure_event_hub", 1, e); });
    case Signal::Traces:
      return ConsumeOne<ttrace::Traces>(
          ctx, event, traces_decoder_, next_traces_, logger_, "traces",
          [&](const Context& c) { return obs.StartTracesOp(c); },
          [&](const Context& c, const Error& e) { obs.EndTracesOp(c, "azure_event_hub", 1, e); });
  }
  return {};
}

}  // namespace quarnel::azureeventhubreceiver
