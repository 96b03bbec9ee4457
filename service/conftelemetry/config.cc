#include "service/conftelemetry/config.h"

namespace quarnel::service::conftelemetry {

Error LogLevel::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    level = Level::Info;
    return {};
  }
  Level l = Level::Info;
  if (!ParseLevel(text, &l)) return Errorf("unrecognized level: {}", Quote(text));
  level = l;
  return {};
}

FieldList<SpanExporter> SpanExporter::Fields() {
  return {Field("console,omitempty", &SpanExporter::console), Field("otlp,omitempty", &SpanExporter::otlp),
          Field("zipkin,omitempty", &SpanExporter::zipkin),
          Field(",remain", &SpanExporter::additional, "AdditionalProperties")};
}

FieldList<LogRecordExporter> LogRecordExporter::Fields() {
  return {Field("console,omitempty", &LogRecordExporter::console), Field("otlp,omitempty", &LogRecordExporter::otlp),
          Field(",remain", &LogRecordExporter::additional, "AdditionalProperties")};
}

FieldList<Prometheus> Prometheus::Fields() {
  return {Field("host,omitempty", &Prometheus::host),
          Field("port,omitempty", &Prometheus::port),
          Field("with_resource_constant_labels,omitempty", &Prometheus::with_resource_constant_labels),
          Field("without_scope_info,omitempty", &Prometheus::without_scope_info),
          Field("without_type_suffix,omitempty", &Prometheus::without_type_suffix),
          Field("without_units,omitempty", &Prometheus::without_units)};
}

FieldList<PushMetricExporter> PushMetricExporter::Fields() {
  return {Field("console,omitempty", &PushMetricExporter::console), Field("otlp,omitempty", &PushMetricExporter::otlp),
          Field(",remain", &PushMetricExporter::additional, "AdditionalProperties")};
}

FieldList<PullMetricExporter> PullMetricExporter::Fields() {
  return {Field("prometheus,omitempty", &PullMetricExporter::prometheus),
          Field(",remain", &PullMetricExporter::additional, "AdditionalProperties")};
}

FieldList<ViewSelector> ViewSelector::Fields() {
  return {Field("instrument_name,omitempty", &ViewSelector::instrument_name),
          Field("instrument_type,omitempty", &ViewSelector::instrument_type),
          Field("unit,omitempty", &ViewSelector::unit),
          Field("meter_name,omitempty", &ViewSelector::meter_name),
          Field("meter_version,omitempty", &ViewSelector::meter_version),
          Field("meter_schema_url,omitempty", &ViewSelector::meter_schema_url)};
}

FieldList<ViewStream> ViewStream::Fields() {
  return {Field("name,omitempty", &ViewStream::name), Field("description,omitempty", &ViewStream::description),
          Field("aggregation,omitempty", &ViewStream::aggregation),
          Field("attribute_keys,omitempty", &ViewStream::attribute_keys)};
}

FieldList<LogsConfigV030> LogsConfigV030::Fields() {
  return {Field("level", &LogsConfigV030::level),
          Field("development,omitempty", &LogsConfigV030::development),
          Field("encoding", &LogsConfigV030::encoding),
          Field("disable_caller,omitempty", &LogsConfigV030::disable_caller),
          Field("disable_stacktrace,omitempty", &LogsConfigV030::disable_stacktrace),
          Field("sampling", &LogsConfigV030::sampling),
          Field("output_paths", &LogsConfigV030::output_paths),
          Field("error_output_paths", &LogsConfigV030::error_output_paths),
          Field("initial_fields,omitempty", &LogsConfigV030::initial_fields),
          Field("processors,omitempty", &LogsConfigV030::processors),
          Field("disable_logger_resource,omitempty", &LogsConfigV030::disable_logger_resource),
          Field("-", &LogsConfigV030::migrated_from_v02, "MigratedFromV02")};
}

FieldList<MetricsConfigV030> MetricsConfigV030::Fields() {
  return {Field("level", &MetricsConfigV030::level), Field("readers", &MetricsConfigV030::readers),
          Field("views,omitempty", &MetricsConfigV030::views),
          Field("-", &MetricsConfigV030::migrated_from_v02, "MigratedFromV02")};
}

FieldList<SpanLimits> SpanLimits::Fields() {
  return {Field("attribute_value_length_limit,omitempty", &SpanLimits::attribute_value_length_limit),
          Field("attribute_count_limit,omitempty", &SpanLimits::attribute_count_limit),
          Field("event_count_limit,omitempty", &SpanLimits::event_count_limit),
          Field("link_count_limit,omitempty", &SpanLimits::link_count_limit),
          Field("event_attribute_count_limit,omitempty", &SpanLimits::event_attribute_count_limit),
          Field("link_attribute_count_limit,omitempty", &SpanLimits::link_attribute_count_limit)};
}

FieldList<TracesConfigV030> TracesConfigV030::Fields() {
  return {Field("level", &TracesConfigV030::level),
          Field("propagators,omitempty", &TracesConfigV030::propagators),
          Field("limits,omitempty", &TracesConfigV030::limits),
          Field("processors,omitempty", &TracesConfigV030::processors),
          Field("sampler,omitempty", &TracesConfigV030::sampler),
          Field("-", &TracesConfigV030::migrated_from_v02, "MigratedFromV02")};
}

bool TracesConfigV030::IsZero() const {
  return level == configtelemetry::Level() && propagators.empty() && !limits && processors.empty() && !sampler;
}

FieldList<ResourceConfigV030> ResourceConfigV030::Fields() {
  return {Field("attributes,omitempty", &ResourceConfigV030::attributes),
          Field("attributes_list,omitempty", &ResourceConfigV030::attributes_list),
          Field("detectors,omitempty", &ResourceConfigV030::detectors),
          Field("schema_url,omitempty", &ResourceConfigV030::schema_url),
          Field("detection/development,omitempty", &ResourceConfigV030::detection_development),
          Field(",remain", &ResourceConfigV030::legacy_attributes, "LegacyAttributes")};
}

bool ResourceConfigV030::IsZero() const {
  return attributes.empty() && !attributes_list && !detectors && !schema_url && !detection_development &&
         legacy_attributes.empty();
}

Error ResourceConfigV030::Validate() const {
  if (attributes_list) {
    return Error::New("resource::attributes_list is not currently supported, please use resource::attributes");
  }
  for (const auto& [name, value] : legacy_attributes) {
    if (!value.IsNull() && !value.IsString())
      return Errorf("legacy resource attribute {} must be string or null", Quote(name));
  }
  if (!attributes.empty() && !legacy_attributes.empty()) {
    return Error::New("resource::attributes cannot be used together with legacy inline resource attributes");
  }
  return {};
}

Error Config::Validate() const {
  if (metrics.level != configtelemetry::kLevelNone && metrics.readers.empty()) {
    return Error::New("collector telemetry metrics reader should exist when metric level is not none");
  }
  if (metrics.views && metrics.level != configtelemetry::kLevelDetailed) {
    return Error::New(
        "service::telemetry::metrics::views can only be set when service::telemetry::metrics::level is detailed");
  }
  return {};
}

Config DefaultConfig() {
  Config c;
  c.logs.level = {Level::Info};
  c.logs.encoding = "console";
  c.logs.sampling = LogsSamplingConfig{
      .enabled = true, .tick = std::chrono::seconds(10), .initial = 10, .thereafter = 100};
  c.logs.output_paths = {"stderr"};
  c.logs.error_output_paths = {"stderr"};
  c.metrics.level = configtelemetry::kLevelNormal;
  MetricReader pull;
  pull.pull = PullReader{.exporter = {.prometheus = Prometheus{.host = "localhost",
                                                               .port = 8888,
                                                               .without_scope_info = true,
                                                               .without_type_suffix = true,
                                                               .without_units = true}}};
  c.metrics.readers = {pull};
  c.traces.level = configtelemetry::kLevelBasic;
  c.resource.schema_url = std::string(kSchemaURL);
  return c;
}

std::string NormalizeEndpoint(std::string_view endpoint, const std::optional<bool>& insecure) {
  if (endpoint.starts_with("https://") || endpoint.starts_with("http://")) return std::string(endpoint);
  return (insecure.value_or(false) ? "http://" : "https://") + std::string(endpoint);
}

void RedactHeaderPath(Plain& value, const std::vector<std::string>& parts) {
  if (parts.empty()) return;
  const std::vector<std::string> rest(parts.begin() + 1, parts.end());
  if (parts[0] == "*") {
    if (!value.IsList()) return;
    for (Plain& e : value.AsList()) RedactHeaderPath(e, rest);
    return;
  }
  if (!value.IsMap()) return;
  std::string_view alternatives = parts[0];
  while (true) {
    size_t bar = alternatives.find('|');
    std::string key(alternatives.substr(0, bar));
    if (rest.empty()) {
      // "key?" only rewrites a key that is there.
      Plain::Map& m = value.AsMap();
      if (key.ends_with('?')) {
        key.pop_back();
        if (auto it = m.find(key); it != m.end()) it->second = Plain("[REDACTED]");
      } else {
        m[key] = Plain("[REDACTED]");
      }
    } else {
      Plain::Map& m = value.AsMap();
      if (auto it = m.find(key); it != m.end()) RedactHeaderPath(it->second, rest);
    }
    if (bar == std::string_view::npos) break;
    alternatives.remove_prefix(bar + 1);
  }
}

void RedactHeaders(Plain& value, std::string_view path) {
  std::vector<std::string> parts;
  while (true) {
    size_t dot = path.find('.');
    parts.emplace_back(path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  RedactHeaderPath(value, parts);
}

}  // namespace quarnel::service::conftelemetry
