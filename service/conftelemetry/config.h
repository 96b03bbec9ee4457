// The service::telemetry section: the agent's own logs, metrics, traces and
// resource. The three signal sections take the form of the OpenTelemetry
// declarative configuration (file format 0.3) and are also read in the
// older form (0.2), which is converted and marked; writing them redacts the
// header values of every OTLP exporter.
//
// Only the parts of the schema that the agent reads or converts are typed
// here; processor entries and exporters keep any other key they carry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cfgmap/codec.h"
#include "cfgmap/duration.h"
#include "config/configtelemetry/level.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/plain.h"

namespace quarnel::service::conftelemetry {

template <typename R>
using FieldList = cfgmap::FieldList<R>;
using cfgmap::Field;
using AnyMap = std::map<std::string, Plain>;

// The level of the agent's logger as configuration text: "debug", "info"
// (also the empty text), "warn" or "warning", "error", "dpanic", "panic",
// "fatal", in any letter case.
struct LogLevel {
  Level level = Level::Info;
  Error UnmarshalText(std::string_view text);
  std::string MarshalText() const { return std::string(LevelName(level)); }
  friend bool operator==(const LogLevel&, const LogLevel&) = default;
};

// ---- schema parts, file format 0.3 ----

struct NameValue {
  std::string name{};
  std::optional<std::string> value{};
  static FieldList<NameValue> Fields() {
    return {Field("name", &NameValue::name).Doc("Name of the header."),
            Field("value", &NameValue::value).Doc("Its value (printed as \"[REDACTED]\").")};
  }
};

// The OTLP exporter; a metric exporter has two keys more.
template <bool kMetric>
struct OTLPExporter {
  std::optional<std::string> certificate{};
  std::optional<std::string> client_certificate{};
  std::optional<std::string> client_key{};
  std::optional<std::string> compression{};
  std::optional<std::string> endpoint{};
  std::optional<std::vector<NameValue>> headers{};
  std::optional<std::string> headers_list{};
  std::optional<bool> insecure{};
  std::optional<std::string> protocol{};
  std::optional<int64_t> timeout{};
  std::optional<std::string> default_histogram_aggregation{};  // metric exporters
  std::optional<std::string> temporality_preference{};         // metric exporters
  // What the exporter's start would refuse of its TLS files (the reload's
  // load walk): over HTTP the CA, the client certificate and its key are
  // read and matched as the start reads them, named by these keys. A gRPC
  // exporter reads them at its first export.
  Error CheckLoad() const;
  static FieldList<OTLPExporter> Fields() {
    FieldList<OTLPExporter> f = {
        Field("certificate,omitempty", &OTLPExporter::certificate)
            .Doc("CA certificate file (PEM) the server's certificate is checked against."),
        Field("client_certificate,omitempty", &OTLPExporter::client_certificate)
            .Doc("Client certificate file (PEM), for servers that ask for one."),
        Field("client_key,omitempty", &OTLPExporter::client_key).Doc("Key file (PEM) of the client certificate."),
        Field("compression,omitempty", &OTLPExporter::compression).Doc("gzip, or none (also when absent)."),
        Field("endpoint,omitempty", &OTLPExporter::endpoint)
            .Doc("Where to send: a URL, or host:port, which gets https:// in front (http:// with insecure true). Over "
                 "HTTP, a URL without a path posts to the signal's path (/v1/logs, /v1/metrics, /v1/traces). Absent: "
                 "localhost:4318 (grpc: localhost:4317)."),
        Field("headers,omitempty", &OTLPExporter::headers)
            .Doc("Headers sent with every request; their values print as \"[REDACTED]\"."),
        Field("headers_list,omitempty", &OTLPExporter::headers_list)
            .Doc("Headers as one text: name=value pairs joined by commas. An entry of headers wins over one of the "
                 "same name here."),
        Field("insecure,omitempty", &OTLPExporter::insecure).Doc("true: no TLS (plain HTTP or gRPC)."),
        Field("protocol,omitempty", &OTLPExporter::protocol)
            .Doc("http/protobuf (also when absent), http/json or grpc."),
        Field("timeout,omitempty", &OTLPExporter::timeout)
            .Doc("Time one request may take, in milliseconds (10000 when absent).")};
    if constexpr (kMetric) {
      f.push_back(Field("default_histogram_aggregation,omitempty", &OTLPExporter::default_histogram_aggregation)
                      .Doc("Accepted, without effect."));
      f.push_back(Field("temporality_preference,omitempty", &OTLPExporter::temporality_preference)
                      .Doc("Accepted, without effect."));
    }
    return f;
  }
};
using OTLPSpan = OTLPExporter<false>;
using OTLPMetric = OTLPExporter<true>;

struct Zipkin {
  std::optional<std::string> endpoint{};
  std::optional<int64_t> timeout{};
  static FieldList<Zipkin> Fields() {
    return {Field("endpoint,omitempty", &Zipkin::endpoint).Doc("Accepted; the exporter is refused (see zipkin)."),
            Field("timeout,omitempty", &Zipkin::timeout).Doc("Accepted; the exporter is refused (see zipkin).")};
  }
};

// Span and log-record exporters (log-record exporters have no zipkin).
struct SpanExporter {
  std::optional<Plain> console{};
  std::optional<OTLPSpan> otlp{};
  std::optional<Zipkin> zipkin{};
  AnyMap additional{};
  static FieldList<SpanExporter> Fields();
};
struct LogRecordExporter {
  std::optional<Plain> console{};
  std::optional<OTLPSpan> otlp{};
  AnyMap additional{};
  static FieldList<LogRecordExporter> Fields();
};

template <typename Exporter>
struct BatchProcessor {
  std::optional<int64_t> export_timeout{};
  std::optional<int64_t> max_export_batch_size{};
  std::optional<int64_t> max_queue_size{};
  std::optional<int64_t> schedule_delay{};
  Exporter exporter{};
  static FieldList<BatchProcessor> Fields() {
    return {Field("export_timeout,omitempty", &BatchProcessor::export_timeout)
                .Doc("Time one send may take, in milliseconds (30000 when absent)."),
            Field("max_export_batch_size,omitempty", &BatchProcessor::max_export_batch_size)
                .Doc("Most items in one send (512 when absent); that many waiting are sent at once."),
            Field("max_queue_size,omitempty", &BatchProcessor::max_queue_size)
                .Doc("Most items waiting to be sent (2048 when absent); more are dropped."),
            Field("schedule_delay,omitempty", &BatchProcessor::schedule_delay)
                .Doc("Time between two sends, in milliseconds (5000 when absent)."),
            Field("exporter", &BatchProcessor::exporter).Doc("Where the batches go.")};
  }
};
template <typename Exporter>
struct SimpleProcessor {
  Exporter exporter{};
  static FieldList<SimpleProcessor> Fields() {
    return {Field("exporter", &SimpleProcessor::exporter).Doc("Where the items go, each as it ends.")};
  }
};
template <typename Exporter>
struct Processor {
  std::optional<BatchProcessor<Exporter>> batch{};
  std::optional<SimpleProcessor<Exporter>> simple{};
  AnyMap additional{};
  static FieldList<Processor> Fields() {
    return {Field("batch,omitempty", &Processor::batch)
                .Doc("Queues the items and sends them in batches from a thread of its own."),
            Field("simple,omitempty", &Processor::simple).Doc("Sends each item as it ends."),
            Field(",remain", &Processor::additional, "AdditionalProperties")
                .Doc("Another processor type: accepted, and left out.")};
  }
};
using SpanProcessor = Processor<SpanExporter>;
using LogRecordProcessor = Processor<LogRecordExporter>;

struct IncludeExclude {
  std::optional<std::vector<std::string>> included{};
  std::optional<std::vector<std::string>> excluded{};
  static FieldList<IncludeExclude> Fields() {
    return {Field("included,omitempty", &IncludeExclude::included).Doc("Names to keep."),
            Field("excluded,omitempty", &IncludeExclude::excluded).Doc("Names to leave out.")};
  }
};

struct Prometheus {
  std::optional<std::string> host{};
  std::optional<int64_t> port{};
  std::optional<IncludeExclude> with_resource_constant_labels{};
  std::optional<bool> without_scope_info{};
  std::optional<bool> without_type_suffix{};
  std::optional<bool> without_units{};
  static FieldList<Prometheus> Fields();
};

struct PushMetricExporter {
  std::optional<Plain> console{};
  std::optional<OTLPMetric> otlp{};
  AnyMap additional{};
  static FieldList<PushMetricExporter> Fields();
};
struct PullMetricExporter {
  std::optional<Prometheus> prometheus{};
  AnyMap additional{};
  static FieldList<PullMetricExporter> Fields();
};
struct PeriodicReader {
  PushMetricExporter exporter{};
  std::optional<int64_t> interval{};  // milliseconds
  std::optional<int64_t> timeout{};   // milliseconds
  static FieldList<PeriodicReader> Fields() {
    return {Field("exporter", &PeriodicReader::exporter).Doc("Where the metrics are pushed: otlp."),
            Field("interval,omitempty", &PeriodicReader::interval)
                .Doc("Time between two pushes, in milliseconds (60000 when absent)."),
            Field("timeout,omitempty", &PeriodicReader::timeout)
                .Doc("Time one push may take, in milliseconds (30000 when absent).")};
  }
};
struct PullReader {
  PullMetricExporter exporter{};
  static FieldList<PullReader> Fields() {
    return {Field("exporter", &PullReader::exporter).Doc("What serves the metrics: prometheus.")};
  }
};
struct MetricReader {
  std::optional<PeriodicReader> periodic{};
  std::optional<PullReader> pull{};
  std::optional<Plain> producers{};
  static FieldList<MetricReader> Fields() {
    return {Field("periodic,omitempty", &MetricReader::periodic).Doc("Pushes the metrics at an interval."),
            Field("pull,omitempty", &MetricReader::pull).Doc("Serves the metrics to be scraped."),
            Field("producers,omitempty", &MetricReader::producers).Doc("Accepted, without effect.")};
  }
};

struct ViewSelector {
  std::optional<std::string> instrument_name{};
  std::optional<std::string> instrument_type{};
  std::optional<std::string> unit{};
  std::optional<std::string> meter_name{};
  std::optional<std::string> meter_version{};
  std::optional<std::string> meter_schema_url{};
  static FieldList<ViewSelector> Fields();
};
struct ViewStream {
  std::optional<std::string> name{};
  std::optional<std::string> description{};
  std::optional<Plain> aggregation{};  // {drop: {}} drops the stream
  std::optional<IncludeExclude> attribute_keys{};
  static FieldList<ViewStream> Fields();
};
struct View {
  ViewSelector selector{};
  ViewStream stream{};
  static FieldList<View> Fields() {
    return {Field("selector", &View::selector).Doc("Which instruments the view takes."),
            Field("stream", &View::stream).Doc("What becomes of their streams.")};
  }
};

struct LogsSamplingConfig {
  bool enabled = false;
  cfgmap::Duration tick{};
  int64_t initial = 0;
  int64_t thereafter = 0;
  static FieldList<LogsSamplingConfig> Fields() {
    return {Field("enabled", &LogsSamplingConfig::enabled).Doc("Sampling on."),
            Field("tick", &LogsSamplingConfig::tick).Doc("Length of one sampling period."),
            Field("initial", &LogsSamplingConfig::initial)
                .Doc("Records of one level and message per period that always pass."),
            Field("thereafter", &LogsSamplingConfig::thereafter)
                .Doc("After those, every this-many-th such record of the period passes; the rest are dropped.")};
  }
};

// ---- the four sections ----

struct LogsConfigV030 {
  LogLevel level{};
  bool development = false;
  std::string encoding{};
  bool disable_caller = false;
  bool disable_stacktrace = false;
  std::optional<LogsSamplingConfig> sampling{};
  std::vector<std::string> output_paths{};
  std::vector<std::string> error_output_paths{};
  AnyMap initial_fields{};
  std::vector<LogRecordProcessor> processors{};
  bool disable_logger_resource = false;
  bool migrated_from_v02 = false;  // never read or written

  static FieldList<LogsConfigV030> Fields();
  // Reads the 0.3 form, else the older one (converted, marked).
  Error Unmarshal(cfgmap::Conf& conf);
  // Writes the section with every OTLP header value "[REDACTED]".
  Error Marshal(cfgmap::Conf& conf) const;
};

struct MetricsConfigV030 {
  configtelemetry::Level level = configtelemetry::kLevelNormal;
  std::vector<MetricReader> readers{};
  std::optional<std::vector<View>> views{};  // absent: the level's default views
  bool migrated_from_v02 = false;

  static FieldList<MetricsConfigV030> Fields();
  Error Unmarshal(cfgmap::Conf& conf);
  Error Marshal(cfgmap::Conf& conf) const;
};

struct SpanLimits {
  std::optional<int64_t> attribute_value_length_limit{};
  std::optional<int64_t> attribute_count_limit{};
  std::optional<int64_t> event_count_limit{};
  std::optional<int64_t> link_count_limit{};
  std::optional<int64_t> event_attribute_count_limit{};
  std::optional<int64_t> link_attribute_count_limit{};
  static FieldList<SpanLimits> Fields();
};

struct TracesConfigV030 {
  configtelemetry::Level level = configtelemetry::kLevelBasic;
  std::vector<std::string> propagators{};
  std::optional<SpanLimits> limits{};
  std::vector<SpanProcessor> processors{};
  std::optional<Plain> sampler{};
  bool migrated_from_v02 = false;

  static FieldList<TracesConfigV030> Fields();
  Error Unmarshal(cfgmap::Conf& conf);
  Error Marshal(cfgmap::Conf& conf) const;
  bool IsZero() const;
};

struct AttributeNameValue {
  std::string name{};
  Plain value{};
  std::optional<std::string> type{};  // accepted, without effect
  static FieldList<AttributeNameValue> Fields() {
    return {Field("name", &AttributeNameValue::name).Doc("Name of the attribute."),
            Field("value", &AttributeNameValue::value)
                .Doc("Its value: a text, a bool, a number or a list of one of these."),
            Field("type,omitempty", &AttributeNameValue::type).Doc("Accepted, without effect.")};
  }
};

struct DetectionConfig {
  std::optional<IncludeExclude> attributes{};
  std::vector<AnyMap> detectors{};  // each entry names one detector
  static FieldList<DetectionConfig> Fields() {
    return {
        Field("attributes,omitempty", &DetectionConfig::attributes).Doc("Which detected attributes are kept, by name."),
        Field("detectors,omitempty", &DetectionConfig::detectors)
            .Doc(
                "The detectors, each entry naming one: host (host.name, os.type) or process (process.pid, "
                "process.executable.path, process.executable.name). A configured attribute wins over a detected one.")};
  }
};

struct ResourceConfigV030 {
  std::vector<AttributeNameValue> attributes{};
  std::optional<std::string> attributes_list{};
  std::optional<Plain> detectors{};  // accepted, without effect
  std::optional<std::string> schema_url{};
  std::optional<DetectionConfig> detection_development{};
  // The older inline form: any other key is an attribute (null removes a
  // default one).
  AnyMap legacy_attributes{};

  static FieldList<ResourceConfigV030> Fields();
  // "resource::attributes_list is not currently supported, please use
  // resource::attributes"; "legacy resource attribute %q must be string or
  // null"; "resource::attributes cannot be used together with legacy inline
  // resource attributes".
  Error Validate() const;
  bool IsZero() const;
};

struct Config {
  LogsConfigV030 logs{};
  MetricsConfigV030 metrics{};
  TracesConfigV030 traces{};
  ResourceConfigV030 resource{};

  static FieldList<Config> Fields() {
    return {
        Field("logs", &Config::logs).Doc("The agent's own log records."),
        Field("metrics", &Config::metrics).Doc("The agent's own metrics."),
        Field("traces,omitempty", &Config::traces).Doc("The agent's own spans."),
        Field("resource,omitempty", &Config::resource).Doc("The resource of the agent's own logs, metrics and spans.")};
  }
  // "collector telemetry metrics reader should exist when metric level is
  // not none"; "service::telemetry::metrics::views can only be set when
  // service::telemetry::metrics::level is detailed".
  Error Validate() const;
};

// The semantic-conventions schema URL the default resource names.
inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.40.0";

// A new record holding the defaults.
Config DefaultConfig();

// Endpoint completion: kept when it starts with "https://" or "http://",
// else "http://" (insecure) or "https://" put in front.
std::string NormalizeEndpoint(std::string_view endpoint, const std::optional<bool>& insecure);

// Sets every header value found along the dotted path ("*" walks a list,
// "a|b" takes both keys) to "[REDACTED]". The last key is set whether it is
// there or not, unless it ends with "?" ("otlp.headers_list?"): then only a
// key that is there is rewritten.
void RedactHeaders(Plain& value, std::string_view path);
void RedactHeaderPath(Plain& value, const std::vector<std::string>& parts);

}  // namespace quarnel::service::conftelemetry
