/*
 * Converts collections of the agent's own metrics into OTLP batches and sends metrics, traces and
 * logs over OTLP/HTTP or OTLP/gRPC. NewOTLPSender picks the transport from the configured
 * protocol, and the Push overloads then serialize a batch for the gRPC client or hand it to the
 * HTTP exporter. PeriodicExport owns a thread that waits an interval, collects, converts with
 * ToMetrics and pushes. mu_ guards the flags shared by that thread and Stop, while send_mu_ keeps
 * exports from overlapping. Stopping sets the flag, waits for a running export, cancels and joins
 * the thread, then sends a final collection if time is left.
 */
#include "service/conftelemetry/periodic.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "component/telemetry/telemetry.h"
#include "config/configgrpc/unary_client.h"
#include "exporter/exporterhelper/exporter.h"
#include "exporter/otlphttpexporter/exporter.h"
#include "internal/base/thread.h"
#include "service/conftelemetry/attributes.h"
#include "service/conftelemetry/check.h"
#include "tdata/tlog/marshal.h"
#include "tdata/tmetric/marshal.h"
#include "tdata/ttrace/marshal.h"

namespace quarnel::service::conftelemetry {
namespace {

// Strips spaces and tabs only. The result is a view into the caller's text and must not outlive
// it; blank text gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Groups by comparing each point with the one before it, so the input must already be ordered; a
// scope or name that came back later would get a second entry. Points (A, x), (A, x), (A, y), (B,
// y) give scope A with x holding two data points and y one, then scope B with its own y.
tmetric::Metrics ToMetrics(const std::vector<sdk::Point>& points, const tcommon::Resource& resource,
                           std::string_view schema_url, std::chrono::system_clock::time_point start,
                           std::chrono::system_clock::time_point now) {
  tmetric::Metrics md = tmetric::NewMetrics();
  // Without points not even a resource entry is made, so the data point count is zero and
  // ExportWithin sends nothing.
  if (points.empty()) return md;
  tmetric::ResourceMetrics rm = md.ResourceMetrics().AppendEmpty();
  resource.CopyTo(rm.Resource());
  rm.SetSchemaUrl(schema_url);
  const tcommon::Timestamp start_ts = tcommon::Timestamp::FromTime(start);
  const tcommon::Timestamp now_ts = tcommon::Timestamp::FromTime(now);

  // Points come ordered by scope, name and attributes: a new scope entry or
  // metric whenever the scope or the name changes.
  std::optional<tmetric::ScopeMetrics> sm;
  std::optional<tmetric::Metric> metric;
  const sdk::Point* prev = nullptr;
  for (const sdk::Point& p : points) {
    const bool new_scope = !prev || prev->scope_name != p.scope_name || !(prev->scope_attributes == p.scope_attributes);
    if (new_scope) {
      sm = rm.ScopeMetrics().AppendEmpty();
      sm->Scope().SetName(p.scope_name);
      PutAttributes(sm->Scope().Attributes(), p.scope_attributes);
    }
    // A new scope forces a new metric even when the name is unchanged, as two scopes may use the
    // same instrument name. Description, unit and kind are taken from the first point of the
    // group.
    if (new_scope || prev->name != p.name) {
      metric = sm->Metrics().AppendEmpty();
      metric->SetName(p.name);
      metric->SetDescription(p.description);
      metric->SetUnit(p.unit);
      switch (p.kind) {
        case sdk::InstrumentKind::Counter:
        case sdk::InstrumentKind::ObservableCounter:
        case sdk::InstrumentKind::UpDownCounter: {
          tmetric::Sum s = metric->SetEmptySum();
          s.SetAggregationTemporality(tmetric::AggregationTemporalityCumulative);
          // An up-down counter may fall, so its sum must not be marked monotonic; receivers read a
          // drop in a monotonic sum as a restart.
          s.SetIsMonotonic(p.kind != sdk::InstrumentKind::UpDownCounter);
          break;
        }
        case sdk::InstrumentKind::Histogram: {
          metric->SetEmptyHistogram().SetAggregationTemporality(tmetric::AggregationTemporalityCumulative);
          break;
        }
        case sdk::InstrumentKind::Gauge:
        case sdk::InstrumentKind::ObservableGauge: metric->SetEmptyGauge(); break;
      }
    }
    prev = &p;

    // The type of the stored value decides here, while the metric was shaped by kind above. The
    // two must agree: histogram data needs a metric that was set up as a histogram.
    if (const auto* h = std::get_if<sdk::HistogramData>(&p.value)) {
      tmetric::HistogramDataPoint dp = metric->Histogram().DataPoints().AppendEmpty();
      PutAttributes(dp.Attributes(), p.attributes);
      dp.SetStartTimestamp(start_ts);
      dp.SetTimestamp(now_ts);
      dp.SetCount(h->count);
      dp.SetSum(h->sum);
      // Bounds and counts are copied as they are. OTLP expects one more count than bounds: bounds
      // 5 and 10 go with three counts, for values up to 5, up to 10 and above 10.
      for (double b : h->bounds) dp.ExplicitBounds().Append(b);
      for (uint64_t c : h->counts) dp.BucketCounts().Append(c);
      continue;
    }
    tmetric::NumberDataPoint dp = metric->Type() == tmetric::MetricTypeSum ? metric->Sum().DataPoints().AppendEmpty()
                                                                           : metric->Gauge().DataPoints().AppendEmpty();
    PutAttributes(dp.Attributes(), p.attributes);
    // A gauge is a momentary reading and accumulates nothing from a start time, so only sums get
    // one.
    if (metric->Type() == tmetric::MetricTypeSum) dp.SetStartTimestamp(start_ts);
    dp.SetTimestamp(now_ts);
    // Integers stay integers on the wire. Histogram data has already been handled, and std::get
    // would throw if the value were neither an integer nor a double.
    if (const auto* i = std::get_if<int64_t>(&p.value)) {
      dp.SetIntValue(*i);
    } else {
      dp.SetDoubleValue(std::get<double>(p.value));
    }
  }
  return md;
}

namespace {

// The headers of an OTLP exporter: headers_list ("k1=v1,k2=v2") first;
// `headers` win on the same name.
template <bool kMetric>
std::vector<std::pair<std::string, std::string>> HeadersOf(const OTLPExporter<kMetric>& o) {
  std::vector<std::pair<std::string, std::string>> out;
  // Replaces the value in place when the name is already present, otherwise appends. That makes
  // the later source win while the first position is kept. Names are compared exactly, including
  // case.
  auto set = [&out](std::string name, std::string value) {
    for (auto& [k, v] : out) {
      if (k == name) {
        v = std::move(value);
        return;
      }
    }
    out.emplace_back(std::move(name), std::move(value));
  };
  if (o.headers_list) {
    std::string_view rest = *o.headers_list;
    // Splits at commas, then at the first equals sign of each piece. "a=1, b = x=y,c" gives a with
    // "1" and b with "x=y"; c has no equals sign and is skipped, as is a piece with an empty name.
    // An empty value is kept.
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view pair = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name(TrimSpace(pair.substr(0, eq)));
      if (!name.empty()) set(std::move(name), std::string(TrimSpace(pair.substr(eq + 1))));
    }
  }
  if (o.headers) {
    for (const NameValue& h : *o.headers) set(h.name, h.value.value_or(""));
  }
  return out;
}

// The Export method of the signal whose HTTP path is signal_path.
std::string_view GRPCMethodOf(std::string_view signal_path) {
  // Any path other than the two tested here gets the logs method, so a further signal needs its
  // own branch before the final return.
  if (signal_path == "/v1/traces") return "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
  if (signal_path == "/v1/metrics") return "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export";
  return "/opentelemetry.proto.collector.logs.v1.LogsService/Export";
}

// Expects compression with its default already filled in. The result has grpc set and exporter
// null, which is what the Push overloads test to choose the transport.
template <bool kMetric>
Result<OTLPSender> NewGRPCSender(const OTLPExporter<kMetric>& o, std::string_view signal_path,
                                 const std::string& compression) {
  configgrpc::UnaryClientOptions opts;
  opts.endpoint = o.endpoint.value_or("").empty() ? "localhost:4317" : *o.endpoint;
  opts.insecure = o.insecure.value_or(false);
  if (o.certificate) opts.ca_file = *o.certificate;
  if (o.client_certificate) opts.cert_file = *o.client_certificate;
  if (o.client_key) opts.key_file = *o.client_key;
  for (auto& [name, value] : HeadersOf(o)) {
    // HTTP/2 requires lower-case header names, and gRPC metadata travels as headers. Names that
    // differ only in case end up as several values under one key.
    std::string key = name;
    for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    opts.metadata[key].push_back(std::move(value));
  }
  if (compression == "gzip") opts.compression = "gzip";
  opts.timeout = o.timeout ? std::chrono::milliseconds(*o.timeout) : kDefaultExporterTimeout;
  auto client = configgrpc::UnaryClient::New(std::move(opts));
  if (!client.ok()) return client.error();
  OTLPSender out;
  // Built before the client pointer is moved out on the next line. Push does not read this URL: it
  // passes the method to the client on each call.
  out.url = (*client)->BaseURL() + std::string(GRPCMethodOf(signal_path));
  out.grpc = std::move(*client);
  return out;
}

// A batch that fails to serialize is returned as an error without any call. The response bytes are
// dropped, and an error from the call is passed on unchanged so that its gRPC status can still be
// read from it.
template <typename Batch, typename Marshal>
Error PushGRPC(const configgrpc::UnaryClient& client, const Context& ctx, std::string_view method, const Batch& b,
               Marshal marshal) {
  Result<std::vector<uint8_t>> body = marshal(b);
  if (!body.ok()) return body.error();
  Result<std::vector<uint8_t>> resp = client.Call(ctx, method, *body);
  return resp.ok() ? Error() : resp.error();
}

}  // namespace

// Needs a sender made by NewOTLPSender, which sets exactly one of grpc and exporter; in a
// default-constructed one both are null.
Error OTLPSender::Push(const Context& ctx, const tmetric::Metrics& md) const {
  if (grpc) {
    return PushGRPC(*grpc, ctx, GRPCMethodOf("/v1/metrics"), md,
                    [](const tmetric::Metrics& b) { return tmetric::ProtoMarshaler().MarshalMetrics(b); });
  }
  return exporter->PushMetrics(ctx, md);
}

Error OTLPSender::Push(const Context& ctx, const ttrace::Traces& td) const {
  if (grpc) {
    // The HTTP path serves only as the key to look up the method name; it is not part of the gRPC
    // request's address.
    return PushGRPC(*grpc, ctx, GRPCMethodOf("/v1/traces"), td,
                    [](const ttrace::Traces& b) { return ttrace::ProtoMarshaler().MarshalTraces(b); });
  }
  return exporter->PushTraces(ctx, td);
}

Error OTLPSender::Push(const Context& ctx, const tlog::Logs& ld) const {
  if (grpc) {
    return PushGRPC(*grpc, ctx, GRPCMethodOf("/v1/logs"), ld,
                    [](const tlog::Logs& b) { return tlog::ProtoMarshaler().MarshalLogs(b); });
  }
  return exporter->PushLogs(ctx, ld);
}

template <bool kMetric>
Result<OTLPSender> NewOTLPSender(const OTLPExporter<kMetric>& o, std::string_view signal_path,
                                 const selftelemetry::Settings& set, const Logger& logger) {
  // Absent or empty (as the older form converts an unset one): the defaults.
  if (Error err = CheckOTLPExporter(o)) return err;
  const std::string protocol = o.protocol.value_or("").empty() ? "http/protobuf" : *o.protocol;
  const std::string compression = o.compression.value_or("").empty() ? "none" : *o.compression;
  if (protocol == "grpc") return NewGRPCSender(o, signal_path, compression);

  auto ecfg = std::make_shared<otlphttpexporter::Config>(otlphttpexporter::NewDefaultConfig());
  // Only JSON is tested for: gRPC has already returned above, and the check at the top is relied
  // on to refuse unknown protocols.
  ecfg->encoding = protocol == "http/json" ? otlphttpexporter::EncodingType::JSON()
                                           : otlphttpexporter::EncodingType::Proto();
  std::string url = NormalizeEndpoint(o.endpoint.value_or("localhost:4318"), o.insecure);
  // An endpoint without a path posts to the signal's path.
  if (const size_t scheme = url.find("://"); url.find('/', scheme + 3) == std::string::npos) url += signal_path;
  ecfg->client.endpoint.clear();
  // Assigned explicitly for "none" so that a compression from the default configuration cannot
  // remain in force.
  if (compression == "none") {
    ecfg->client.compression = {};
  } else if (Error err = ecfg->client.compression.UnmarshalText(compression)) {
    return err;
  }
  ecfg->client.timeout = o.timeout ? std::chrono::milliseconds(*o.timeout) : kDefaultExporterTimeout;
  for (auto& [name, value] : HeadersOf(o)) ecfg->client.headers.Set(name, configopaque::String(std::move(value)));
  if (o.certificate) ecfg->client.tls.config.ca_file = *o.certificate;
  if (o.client_certificate) ecfg->client.tls.config.cert_file = *o.client_certificate;
  if (o.client_key) ecfg->client.tls.config.key_file = *o.client_key;
  ecfg->client.tls.insecure = o.insecure.value_or(false);

  component::CreateSettings cs;
  cs.telemetry.logger = logger;
  cs.build_info = set.build_info;
  // The exporter gets its complete URL before Start, and the sender is returned only after Start
  // succeeds, so callers can push at once.
  auto be = otlphttpexporter::BaseExporter::New(ecfg, cs);
  if (!be.ok()) return be.error();
  (*be)->SetURL(url);
  if (Error err = (*be)->Start(Context::Background(), nullptr)) return err;
  return OTLPSender{.exporter = std::move(*be), .grpc = nullptr, .url = url};
}

// The template's body is in this source file, so other files can link only against the
// instantiations named here; these two cover both values of kMetric.
template Result<OTLPSender> NewOTLPSender<true>(const OTLPMetric&, std::string_view, const selftelemetry::Settings&,
                                                const Logger&);
template Result<OTLPSender> NewOTLPSender<false>(const OTLPSpan&, std::string_view, const selftelemetry::Settings&,
                                                 const Logger&);

Result<std::unique_ptr<PeriodicExport>> PeriodicExport::New(const PeriodicReader& cfg,
                                                            std::shared_ptr<sdk::MeterProvider> mp,
                                                            const selftelemetry::MeterSettings& set) {
  if (Error err = CheckPeriodicReader(cfg)) return err;
  // The reader check has to come first, because otlp is dereferenced here without a test of its
  // own.
  auto sender = NewOTLPSender(*cfg.exporter.otlp, "/v1/metrics", set, set.logger);
  if (!sender.ok()) return sender.error();
  // The constructor is private, so std::make_unique cannot be used.
  std::unique_ptr<PeriodicExport> pe(new PeriodicExport());
  pe->mp_ = std::move(mp);
  pe->sender_ = std::move(*sender);
  if (set.resource) (*set.resource)->CopyTo(*pe->resource_);
  pe->schema_url_ = set.schema_url;
  pe->url_ = pe->sender_.url;
  // An absent, zero or negative value leaves the default, 60 seconds for the interval and 30 for
  // the timeout.
  if (cfg.interval && *cfg.interval > 0) pe->interval_ = std::chrono::milliseconds(*cfg.interval);
  if (cfg.timeout && *cfg.timeout > 0) pe->timeout_ = std::chrono::milliseconds(*cfg.timeout);
  std::tie(pe->stop_ctx_, pe->stop_cancel_) = Context::Background().WithCancel();
  // Started last, since Run reads the fields set above without a lock. The raw pointer stays valid
  // when the unique_ptr is moved, and the destructor joins the thread before the object goes away.
  pe->thread_ = std::thread([p = pe.get()] {
    NameThisThread("metric-reader");
    p->Run();
  });
  return pe;
}

// Destroying a thread that is still joinable would terminate the process. After an explicit
// Shutdown this call returns at once.
PeriodicExport::~PeriodicExport() { (void)Shutdown(); }

void PeriodicExport::Run() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    // Waits before exporting, so the first batch leaves one interval after the start. The wait
    // begins anew after each export: with 60 seconds and an export of 2, exports start 62 seconds
    // apart.
    if (cv_.wait_for(lock, interval_, [this] { return stopped_; })) break;
    exporting_ = true;
    // Released during the export so that Stop can set its flag meanwhile; exporting_ tells it that
    // a send is under way.
    lock.unlock();
    if (Error err = ExportWithin(stop_ctx_)) telemetry::HandleError(err);
    lock.lock();
    exporting_ = false;
    cv_.notify_all();
  }
}

// Runs outside stop_ctx_, so stopping does not cancel it; only timeout_ limits the send.
Error PeriodicExport::ExportOnce() { return ExportWithin(Context::Background()); }

Error PeriodicExport::ExportWithin(const Context& parent) {
  // Held across the collection as well as the send, so batches leave in the order in which they
  // were collected.
  std::lock_guard send(send_mu_);
  tmetric::Metrics md = ToMetrics(mp_->Collect(), *resource_, schema_url_, start_, std::chrono::system_clock::now());
  if (md.DataPointCount() == 0) return {};
  auto [ctx, cancel] = parent.WithTimeout(timeout_);
  Error err = sender_.Push(ctx, md);
  cancel();
  return err;
}

Error PeriodicExport::Shutdown(const Context& parent) {
  // The agent is stopping: a silent endpoint holds the stop no longer than
  // an exporter's drain waits for a backend that answers nothing.
  auto bounded = parent.WithTimeout(exporterhelper::kDrainQuiet);
  Error err = Stop(bounded.first);
  bounded.second();
  return err;
}

// Must be given a context with a deadline, since the wait below dereferences it; Shutdown provides
// one.
Error PeriodicExport::Stop(const Context& ctx) {
  {
    // The lock has to be released before the join, because Run takes mu_ again after its export.
    std::unique_lock lock(mu_);
    if (stopped_) return {};
    stopped_ = true;
    cv_.notify_all();
    // An export under way gets until the context ends; the last
    // collection, sent next, holds what it carried.
    cv_.wait_until(lock, *ctx.Deadline(), [&] { return !exporting_ || ctx.Done(); });
  }
  // Cancelled only after the wait, to give a running export its chance to finish, and before the
  // join, which could otherwise last as long as timeout_.
  stop_cancel_();
  if (thread_.joinable()) thread_.join();
  // With the time used up, the final collection is skipped and no error is returned.
  if (ctx.Done()) return {};
  // Uses ctx because stop_ctx_ is already cancelled. The thread has been joined, so no timer
  // export can follow this one.
  return ExportWithin(ctx);
}

}  // namespace quarnel::service::conftelemetry
