#include "service/conftelemetry/periodic.h"

#include <fmt/format.h>

#include <map>
#include <tuple>

#include "component/telemetry/telemetry.h"
#include "exporter/otlphttpexporter/exporter.h"
#include "service/conftelemetry/attributes.h"

namespace quarnel::service::conftelemetry {
namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

tmetric::Metrics ToMetrics(const std::vector<sdk::Point>& points, const tcommon::Resource& resource,
                           std::string_view schema_url, std::chrono::system_clock::time_point start,
                           std::chrono::system_clock::time_point now) {
  tmetric::Metrics md = tmetric::NewMetrics();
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

    if (const auto* h = std::get_if<sdk::HistogramData>(&p.value)) {
      tmetric::HistogramDataPoint dp = metric->Histogram().DataPoints().AppendEmpty();
      PutAttributes(dp.Attributes(), p.attributes);
      dp.SetStartTimestamp(start_ts);
      dp.SetTimestamp(now_ts);
      dp.SetCount(h->count);
      dp.SetSum(h->sum);
      for (double b : h->bounds) dp.ExplicitBounds().Append(b);
      for (uint64_t c : h->counts) dp.BucketCounts().Append(c);
      continue;
    }
    tmetric::NumberDataPoint dp = metric->Type() == tmetric::MetricTypeSum ? metric->Sum().DataPoints().AppendEmpty()
                                                                           : metric->Gauge().DataPoints().AppendEmpty();
    PutAttributes(dp.Attributes(), p.attributes);
    if (metric->Type() == tmetric::MetricTypeSum) dp.SetStartTimestamp(start_ts);
    dp.SetTimestamp(now_ts);
    if (const auto* i = std::get_if<int64_t>(&p.value)) {
      dp.SetIntValue(*i);
    } else {
      dp.SetDoubleValue(std::get<double>(p.value));
    }
  }
  return md;
}

template <bool kMetric>
Result<OTLPSender> NewOTLPSender(const OTLPExporter<kMetric>& o, std::string_view signal_path,
                                 const selftelemetry::Settings& set, const Logger& logger) {
  // Absent or empty (as the older form converts an unset one): the defaults.
  const std::string protocol = o.protocol.value_or("").empty() ? "http/protobuf" : *o.protocol;
  if (protocol != "http/protobuf" && protocol != "http/json") return Errorf("unsupported protocol {}", Quote(protocol));
  const std::string compression = o.compression.value_or("").empty() ? "none" : *o.compression;
  if (compression != "gzip" && compression != "none") {
    return Errorf("unsupported compression {}", Quote(compression));
  }

  auto ecfg = std::make_shared<otlphttpexporter::Config>(otlphttpexporter::NewDefaultConfig());
  ecfg->encoding = protocol == "http/json" ? otlphttpexporter::EncodingType::JSON()
                                           : otlphttpexporter::EncodingType::Proto();
  std::string url = NormalizeEndpoint(o.endpoint.value_or("localhost:4318"), o.insecure);
  // An endpoint without a path posts to the signal's path.
  if (const size_t scheme = url.find("://"); url.find('/', scheme + 3) == std::string::npos) url += signal_path;
  ecfg->client.endpoint.clear();
  if (compression == "none") {
    ecfg->client.compression = {};
  } else if (Error err = ecfg->client.compression.UnmarshalText(compression)) {
    return err;
  }
  ecfg->client.timeout = o.timeout ? std::chrono::milliseconds(*o.timeout) : kDefaultExporterTimeout;
  // headers_list ("k1=v1,k2=v2") first; `headers` win on the same name.
  if (o.headers_list) {
    std::string_view rest = *o.headers_list;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view pair = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name(TrimSpace(pair.substr(0, eq)));
      if (!name.empty()) {
        ecfg->client.headers.Set(name, configopaque::String(std::string(TrimSpace(pair.substr(eq + 1)))));
      }
    }
  }
  if (o.headers) {
    for (const NameValue& h : *o.headers) ecfg->client.headers.Set(h.name, configopaque::String(h.value.value_or("")));
  }
  if (o.certificate) ecfg->client.tls.config.ca_file = *o.certificate;
  if (o.client_certificate) ecfg->client.tls.config.cert_file = *o.client_certificate;
  if (o.client_key) ecfg->client.tls.config.key_file = *o.client_key;
  ecfg->client.tls.insecure = o.insecure.value_or(false);

  component::CreateSettings cs;
  cs.telemetry.logger = logger;
  cs.build_info = set.build_info;
  auto be = otlphttpexporter::BaseExporter::New(ecfg, cs);
  if (!be.ok()) return be.error();
  (*be)->SetURL(url);
  if (Error err = (*be)->Start(Context::Background(), nullptr)) return err;
  return OTLPSender{.exporter = std::move(*be), .url = url};
}

template Result<OTLPSender> NewOTLPSender<true>(const OTLPMetric&, std::string_view, const selftelemetry::Settings&,
                                                const Logger&);
template Result<OTLPSender> NewOTLPSender<false>(const OTLPSpan&, std::string_view, const selftelemetry::Settings&,
                                                 const Logger&);

Result<std::unique_ptr<PeriodicExport>> PeriodicExport::New(const PeriodicReader& cfg,
                                                            std::shared_ptr<sdk::MeterProvider> mp,
                                                            const selftelemetry::MeterSettings& set) {
  if (!cfg.exporter.otlp) return Error::New("periodic metric readers need an otlp exporter");
  auto sender = NewOTLPSender(*cfg.exporter.otlp, "/v1/metrics", set, set.logger);
  if (!sender.ok()) return sender.error();
  std::unique_ptr<PeriodicExport> pe(new PeriodicExport());
  pe->mp_ = std::move(mp);
  pe->exporter_ = std::move(sender->exporter);
  if (set.resource) (*set.resource)->CopyTo(*pe->resource_);
  pe->schema_url_ = set.schema_url;
  pe->url_ = sender->url;
  if (cfg.interval && *cfg.interval > 0) pe->interval_ = std::chrono::milliseconds(*cfg.interval);
  if (cfg.timeout && *cfg.timeout > 0) pe->timeout_ = std::chrono::milliseconds(*cfg.timeout);
  pe->thread_ = std::thread([p = pe.get()] { p->Run(); });
  return pe;
}

PeriodicExport::~PeriodicExport() { (void)Shutdown(); }

void PeriodicExport::Run() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (cv_.wait_for(lock, interval_, [this] { return stopped_; })) break;
    lock.unlock();
    if (Error err = ExportOnce()) telemetry::HandleError(err);
    lock.lock();
  }
}

Error PeriodicExport::ExportOnce() {
  std::lock_guard send(send_mu_);
  tmetric::Metrics md = ToMetrics(mp_->Collect(), *resource_, schema_url_, start_, std::chrono::system_clock::now());
  if (md.DataPointCount() == 0) return {};
  auto [ctx, cancel] = Context::Background().WithTimeout(timeout_);
  Error err = exporter_->PushMetrics(ctx, md);
  cancel();
  return err;
}

Error PeriodicExport::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  return ExportOnce();
}

}  // namespace quarnel::service::conftelemetry
