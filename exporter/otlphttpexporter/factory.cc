#include "exporter/otlphttpexporter/factory.h"

#include <cctype>
#include <charconv>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "exporter/otlphttpexporter/exporter.h"
#include "internal/base/ascii.h"

namespace quarnel::otlphttpexporter {

namespace {

// The record a configuration holds, shared with it.
Result<std::shared_ptr<const Config>> SharedRecord(const component::ConfigPtr& cfg) {
  const Config* record = component::RecordOf<Config>(cfg);
  if (record == nullptr) return Error::New("invalid configuration for the otlp_http exporter");
  return std::shared_ptr<const Config>(cfg, record);
}

struct Prepared {
  std::shared_ptr<BaseExporter> exporter;
  exporterhelper::Options options;
};

Result<Prepared> Prepare(std::shared_ptr<const Config> cfg, const component::CreateSettings& set,
                         std::string_view own_endpoint, std::string_view signal, std::string_view version,
                         bool mutates_data) {
  Result<std::shared_ptr<BaseExporter>> be = BaseExporter::New(cfg, set);
  if (!be.ok()) return be.error();
  Result<parseutils::URL> url = ComposeSignalURL(*cfg, own_endpoint, signal, version);
  if (!url.ok()) return url.error();
  (*be)->SetURL(url->String());
  std::shared_ptr<BaseExporter> exp = *be;
  exporterhelper::Options opts{
      .start = {[exp](const Context& ctx, const std::shared_ptr<component::Host>& host) {
        return exp->Start(ctx, host);
      }},
      .capabilities = consumer::Capabilities{.mutates_data = mutates_data},
      .timeout = exporterhelper::TimeoutConfig{.timeout = {}},
      .retry = cfg->retry_on_failure,
      .queue = cfg->sending_queue,
      .attrs = EndpointAttributes(*url),
  };
  return Prepared{std::move(exp), std::move(opts)};
}

// Each batch is encoded and compressed once, on its first attempt; its
// records go as soon as they are encoded, and retries send the same body.
template <class B>
exporterhelper::EncodeOnce<B> EncodedPush(const std::shared_ptr<BaseExporter>& be) {
  exporterhelper::EncodeOnce<B> push;
  push.proto = be->GetConfig().encoding.String() == "proto";
  push.finish = [be](SharedBytes encoded) { return be->Finish(std::move(encoded)); };
  if constexpr (std::is_same_v<B, ttrace::Traces>) {
    push.encode = [be](const B& b, size_t expected_size) { return be->EncodeTraces(b, expected_size); };
    push.send = [be](const Context& c, const exporterhelper::EncodedBody& body) { return be->SendTraces(c, body); };
  } else if constexpr (std::is_same_v<B, tmetric::Metrics>) {
    push.encode = [be](const B& b, size_t expected_size) { return be->EncodeMetrics(b, expected_size); };
    push.send = [be](const Context& c, const exporterhelper::EncodedBody& body) { return be->SendMetrics(c, body); };
  } else {
    push.encode = [be](const B& b, size_t expected_size) { return be->EncodeLogs(b, expected_size); };
    push.send = [be](const Context& c, const exporterhelper::EncodedBody& body) { return be->SendLogs(c, body); };
  }
  return push;
}

}  // namespace

component::Type ComponentType() {
  static const component::Type kType = component::MustNewType("otlp_http");
  return kType;
}

component::Type DeprecatedAlias() {
  static const component::Type kAlias = component::MustNewType("otlphttp");
  return kAlias;
}

Result<parseutils::URL> ComposeSignalURL(const Config& cfg, std::string_view signal_override, std::string_view signal,
                                         std::string_view version) {
  if (!signal_override.empty()) {
    Result<parseutils::URL> url = parseutils::ParseURL(signal_override);
    if (!url.ok()) return Errorf("{}_endpoint must be a valid URL", signal);
    return url;
  }
  if (cfg.client.endpoint.empty()) return Errorf("either endpoint or {}_endpoint must be specified", signal);
  std::string text = cfg.client.endpoint;
  if (!text.ends_with('/')) text += '/';
  text += version;
  text += '/';
  text += signal;
  return parseutils::ParseURL(text);
}

std::vector<telemetry::KeyValue> EndpointAttributes(const parseutils::URL& url) {
  std::vector<telemetry::KeyValue> attrs{{"server.address", url.Hostname()}};
  if (!url.path.empty()) attrs.push_back({"url.path", url.path});
  const std::string port = url.Port();
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (!port.empty() && ec == std::errc() && ptr == port.data() + port.size()) attrs.push_back({"server.port", n});
  return attrs;
}

Result<exporterhelper::ExporterPtr<ttrace::Traces>> CreateTraces(const Context& ctx,
                                                                 const component::CreateSettings& set,
                                                                 const component::ConfigPtr& cfg) {
  Result<std::shared_ptr<const Config>> rec = SharedRecord(cfg);
  if (!rec.ok()) return rec.error();
  Result<Prepared> p = Prepare(*rec, set, (*rec)->traces_endpoint, "traces", "v1", false);
  if (!p.ok()) return p.error();
  std::shared_ptr<BaseExporter> be = p->exporter;
  return exporterhelper::NewTraces(ctx, set, cfg, EncodedPush<ttrace::Traces>(be), p->options);
}

Result<exporterhelper::ExporterPtr<tmetric::Metrics>> CreateMetrics(const Context& ctx,
                                                                    const component::CreateSettings& set,
                                                                    const component::ConfigPtr& cfg) {
  Result<std::shared_ptr<const Config>> rec = SharedRecord(cfg);
  if (!rec.ok()) return rec.error();
  Result<Prepared> p = Prepare(*rec, set, (*rec)->metrics_endpoint, "metrics", "v1", false);
  if (!p.ok()) return p.error();
  std::shared_ptr<BaseExporter> be = p->exporter;
  return exporterhelper::NewMetrics(ctx, set, cfg, EncodedPush<tmetric::Metrics>(be), p->options);
}

Result<exporterhelper::ExporterPtr<tlog::Logs>> CreateLogs(const Context& ctx, const component::CreateSettings& set,
                                                           const component::ConfigPtr& cfg) {
  Result<std::shared_ptr<const Config>> rec = SharedRecord(cfg);
  if (!rec.ok()) return rec.error();
  Result<Prepared> p = Prepare(*rec, set, (*rec)->logs_endpoint, "logs", "v1", false);
  if (!p.ok()) return p.error();
  std::shared_ptr<BaseExporter> be = p->exporter;
  return exporterhelper::NewLogs(ctx, set, cfg, EncodedPush<tlog::Logs>(be), p->options);
}

Result<exporterhelper::ExporterPtr<tprofile::Profiles>> CreateProfiles(const Context& ctx,
                                                                       const component::CreateSettings& set,
                                                                       const component::ConfigPtr& cfg) {
  Result<std::shared_ptr<const Config>> rec = SharedRecord(cfg);
  if (!rec.ok()) return rec.error();
  auto copy = std::make_shared<Config>(**rec);
  std::vector<configopaque::Pair> headers = copy->client.headers.Elements();
  bool found = false;
  for (configopaque::Pair& h : headers) {
    if (AsciiEqualFold(h.name, kProfilesVersionHeader)) {
      h.value = configopaque::String("1");
      found = true;
    }
  }
  if (!found) headers.push_back({std::string(kProfilesVersionHeader), configopaque::String("1")});
  copy->client.headers = configopaque::MapList(std::move(headers));

  Result<Prepared> p = Prepare(copy, set, copy->profiles_endpoint, "profiles", "v1development", true);
  if (!p.ok()) return p.error();
  std::shared_ptr<BaseExporter> be = p->exporter;
  return exporterhelper::NewProfiles(
      ctx, set, cfg, [be](const Context& c, tprofile::Profiles pd) { return be->PushProfiles(c, pd); }, p->options);
}

std::shared_ptr<xexporter::Factory> NewFactory() {
  return xexporter::NewFactory(
      ComponentType(), {[] { return component::NewConfig(NewDefaultConfig()); }},
      {.traces = {[](const Context& ctx, const component::CreateSettings& set, component::ConfigPtr cfg)
                      -> Result<exporterhelper::ExporterPtr<ttrace::Traces>> { return CreateTraces(ctx, set, cfg); },
                  component::StabilityLevel::Stable},
       .metrics = {[](const Context& ctx, const component::CreateSettings& set,
                      component::ConfigPtr cfg) -> Result<exporterhelper::ExporterPtr<tmetric::Metrics>> {
                     return CreateMetrics(ctx, set, cfg);
                   },
                   component::StabilityLevel::Stable},
       .logs = {[](const Context& ctx, const component::CreateSettings& set, component::ConfigPtr cfg)
                    -> Result<exporterhelper::ExporterPtr<tlog::Logs>> { return CreateLogs(ctx, set, cfg); },
                component::StabilityLevel::Stable},
       .profiles = {[](const Context& ctx, const component::CreateSettings& set,
                       component::ConfigPtr cfg) -> Result<exporterhelper::ExporterPtr<tprofile::Profiles>> {
                      return CreateProfiles(ctx, set, cfg);
                    },
                    component::StabilityLevel::Alpha},
       .deprecated_type_alias = DeprecatedAlias()});
}

}  // namespace quarnel::otlphttpexporter
