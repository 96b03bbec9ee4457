/*
 * Supplies the key tables, the checks, the defaults and the header redaction of the telemetry
 * section. The Fields functions tie configuration keys to members and carry the help text of each
 * key, while refusals come later, from the Validate methods and the checks of check.h.
 * DefaultConfig builds a configuration that satisfies the two metrics rules Config::Validate tests
 * itself. The redaction works on plain values instead of the typed structs: RedactHeaders splits a
 * dotted path and RedactHeaderPath follows it recursively, changing the value in place.
 */
#include "service/conftelemetry/config.h"

#include "internal/base/hint.h"
#include "service/conftelemetry/check.h"

namespace quarnel::service::conftelemetry {

// Reads the level name in two steps, so that a refused text leaves the level as it was. An empty
// text is no error: it resets the level to info, even if another level was set before.
Error LogLevel::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    level = Level::Info;
    return {};
  }
  // Parsing goes into a local, and the member is assigned only after success.
  Level l = Level::Info;
  if (!ParseLevel(text, &l))
    return Errorf("unrecognized level: {} {}", Quote(text), AcceptedValues(text, LevelNames()));
  level = l;
  return {};
}

// The ",remain" entry collects exporter types that have no member of their own, such as a key
// "foo". Reading therefore succeeds, and the refusal comes from CheckSpanProcessor, which can name
// the key of the exporter.
FieldList<SpanExporter> SpanExporter::Fields() {
  return {Field("console,omitempty", &SpanExporter::console)
              .Doc("Refused, by `validate` as by the start: span exporters other than otlp are not supported."),
          Field("otlp,omitempty", &SpanExporter::otlp).Doc("Sends the spans as OTLP."),
          Field("zipkin,omitempty", &SpanExporter::zipkin).Doc("Refused, by `validate` as by the start, like console."),
          Field(",remain", &SpanExporter::additional, "AdditionalProperties")
              .Doc("Another exporter type: refused like console.")};
}

FieldList<LogRecordExporter> LogRecordExporter::Fields() {
  return {Field("console,omitempty", &LogRecordExporter::console)
              .Doc("Refused, by `validate` as by the start: log record exporters other than otlp are not supported."),
          Field("otlp,omitempty", &LogRecordExporter::otlp).Doc("Sends the records as OTLP."),
          Field(",remain", &LogRecordExporter::additional, "AdditionalProperties")
              .Doc("Another exporter type: refused like console.")};
}

// The three without_ switches are optional so that absent can differ from false: absent counts as
// true, and only a written false brings the labels or suffixes back. Host and port are optional
// for a similar reason: CheckPrometheus can tell a missing port from port 0, which it accepts.
FieldList<Prometheus> Prometheus::Fields() {
  return {Field("host,omitempty", &Prometheus::host)
              .Doc("Address the metrics page listens on (localhost by default; 0.0.0.0 for every interface); required. "
                   "An IPv6 address is written without brackets."),
          Field("port,omitempty", &Prometheus::port).Doc("Port of the metrics page (8888 by default); required."),
          Field("with_resource_constant_labels,omitempty", &Prometheus::with_resource_constant_labels)
              .Doc("Accepted, without effect."),
          Field("without_scope_info,omitempty", &Prometheus::without_scope_info)
              .Doc("true (also when absent): no otel_scope_* labels."),
          Field("without_type_suffix,omitempty", &Prometheus::without_type_suffix)
              .Doc("true (also when absent): counters without a _total suffix."),
          Field("without_units,omitempty", &Prometheus::without_units)
              .Doc("true (also when absent): names without a unit suffix (_seconds, _bytes).")};
}

FieldList<PushMetricExporter> PushMetricExporter::Fields() {
  return {Field("console,omitempty", &PushMetricExporter::console)
              .Doc("Refused, by `validate` as by the start: periodic metric readers need an otlp exporter."),
          Field("otlp,omitempty", &PushMetricExporter::otlp).Doc("Pushes the metrics as OTLP."),
          Field(",remain", &PushMetricExporter::additional, "AdditionalProperties")
              .Doc("Another exporter type: refused like console.")};
}

// Unlike the push exporters, another exporter type is not refused here. A pull reader with only
// such a type still counts as a reader for the "at least one" rule in Config::Validate, although
// it opens no metrics page.
FieldList<PullMetricExporter> PullMetricExporter::Fields() {
  return {Field("prometheus,omitempty", &PullMetricExporter::prometheus)
              .Doc("Serves the metrics in the Prometheus text format at /metrics."),
          Field(",remain", &PullMetricExporter::additional, "AdditionalProperties")
              .Doc("Another exporter type: accepted; it serves nothing.")};
}

// The two effective keys treat absence in opposite ways. A selector with only instrument_name
// "http*" takes nothing, as it has no meter_name; one with only meter_name takes all instruments
// of that meter.
FieldList<ViewSelector> ViewSelector::Fields() {
  return {Field("instrument_name,omitempty", &ViewSelector::instrument_name)
              .Doc("Names of the instruments the view takes; * stands for any characters. Absent: every instrument of "
                   "the meter."),
          Field("instrument_type,omitempty", &ViewSelector::instrument_type).Doc("Accepted, without effect."),
          Field("unit,omitempty", &ViewSelector::unit).Doc("Accepted, without effect."),
          Field("meter_name,omitempty", &ViewSelector::meter_name)
              .Doc("Name of the meter (instrumentation scope) whose instruments the view takes; a view without it "
                   "takes none."),
          Field("meter_version,omitempty", &ViewSelector::meter_version).Doc("Accepted, without effect."),
          Field("meter_schema_url,omitempty", &ViewSelector::meter_schema_url).Doc("Accepted, without effect.")};
}

FieldList<ViewStream> ViewStream::Fields() {
  return {Field("name,omitempty", &ViewStream::name).Doc("Accepted, without effect."),
          Field("description,omitempty", &ViewStream::description).Doc("Accepted, without effect."),
          Field("aggregation,omitempty", &ViewStream::aggregation)
              .Doc("drop: {} drops the streams; explicit_bucket_histogram: {boundaries: [...]} sets a histogram's "
                   "bucket boundaries."),
          Field("attribute_keys,omitempty", &ViewStream::attribute_keys)
              .Doc("Attributes the streams keep: those under excluded are left out (included has no effect).")};
}

// The "-" entry lists the migration mark without giving it a configuration key, so the mark cannot
// be set from a file. The metrics and traces tables do the same.
FieldList<LogsConfigV030> LogsConfigV030::Fields() {
  return {
      Field("level", &LogsConfigV030::level)
          .Doc("Lowest level written: debug, info, warn (or warning), error, dpanic, panic or fatal, in any letter "
               "case."),
      Field("development,omitempty", &LogsConfigV030::development)
          .Doc("Development mode: stack traces from warn level on instead of error."),
      Field("encoding", &LogsConfigV030::encoding).Doc("Form of the records written to the outputs: console or json."),
      Field("disable_caller,omitempty", &LogsConfigV030::disable_caller)
          .Doc("Leaves the caller (file and line) out of the records."),
      Field("disable_stacktrace,omitempty", &LogsConfigV030::disable_stacktrace)
          .Doc("Leaves stack traces out of the records."),
      Field("sampling", &LogsConfigV030::sampling)
          .Doc("Thins out repeated records (the same level and message). On by default, also when the section is "
               "absent: of each level and message, the first 10 records of every 10 s are written, then one in 100. "
               "enabled: false writes every record. Records of data dropped or refused (\"Dropping data\", "
               "\"Rejecting data\", with their counts) are always written, whatever the sampling, at a bounded "
               "rate: the first of a burst in full, then one record a second per component and message with the "
               "sums (\"... (and N more like it in the last 1 s: M items)\"), the last at the latest at shutdown."),
      Field("output_paths", &LogsConfigV030::output_paths)
          .Doc("Where the records are written: stderr, stdout or file paths."),
      Field("error_output_paths", &LogsConfigV030::error_output_paths)
          .Doc("Where the logger's own errors are written: stderr, stdout or file paths."),
      Field("initial_fields,omitempty", &LogsConfigV030::initial_fields)
          .Doc("Fields added to every record written to the outputs, by name."),
      Field("processors,omitempty", &LogsConfigV030::processors)
          .Doc("Where the records are also sent as OTLP log records, each a batch or simple processor with its "
               "exporter."),
      Field("disable_logger_resource,omitempty", &LogsConfigV030::disable_logger_resource)
          .Doc(
              "Leaves the resource field (the agent's resource attributes) out of the records written to the outputs."),
      Field("-", &LogsConfigV030::migrated_from_v02, "MigratedFromV02")};
}

// The limits described here, a reader unless the level is none and views only at detailed, span
// two keys each, so they are enforced in Config::Validate and not while a single key is read.
FieldList<MetricsConfigV030> MetricsConfigV030::Fields() {
  return {Field("level", &MetricsConfigV030::level)
              .Doc("How much the agent measures of itself: none (nothing measured, no port opened), basic, normal or "
                   "detailed, in any letter case."),
          Field("readers", &MetricsConfigV030::readers)
              .Doc("Where the metrics are read out; at least one unless level is none. The default serves them at "
                   "http://localhost:8888/metrics; set this list to move or replace that endpoint."),
          Field("views,omitempty", &MetricsConfigV030::views)
              .Doc("Views of the instruments' streams, only at level detailed. Absent: the level's own views."),
          Field("-", &MetricsConfigV030::migrated_from_v02, "MigratedFromV02")};
}

FieldList<SpanLimits> SpanLimits::Fields() {
  return {Field("attribute_value_length_limit,omitempty", &SpanLimits::attribute_value_length_limit)
              .Doc("Accepted, without effect."),
          Field("attribute_count_limit,omitempty", &SpanLimits::attribute_count_limit).Doc("Accepted, without effect."),
          Field("event_count_limit,omitempty", &SpanLimits::event_count_limit).Doc("Accepted, without effect."),
          Field("link_count_limit,omitempty", &SpanLimits::link_count_limit).Doc("Accepted, without effect."),
          Field("event_attribute_count_limit,omitempty", &SpanLimits::event_attribute_count_limit)
              .Doc("Accepted, without effect."),
          Field("link_attribute_count_limit,omitempty", &SpanLimits::link_attribute_count_limit)
              .Doc("Accepted, without effect.")};
}

// Propagators stay in the order written, and a refused one is reported by its position from zero:
// with [b3, foo] the error stands at "traces::propagators::1".
FieldList<TracesConfigV030> TracesConfigV030::Fields() {
  return {Field("level", &TracesConfigV030::level)
              .Doc("none turns the agent's own spans off; basic, normal or detailed leave them on (any letter case)."),
          Field("propagators,omitempty", &TracesConfigV030::propagators)
              .Doc("Trace context formats read from and written to requests, in order: tracecontext (W3C) and b3. "
                   "Another name fails the start."),
          Field("limits,omitempty", &TracesConfigV030::limits).Doc("Accepted, without effect."),
          Field("processors,omitempty", &TracesConfigV030::processors)
              .Doc("Where the spans go, each a batch or simple processor with its exporter; without one, no span is "
                   "recorded."),
          Field("sampler,omitempty", &TracesConfigV030::sampler)
              .Doc("Which spans are recorded: parent_based (root, remote_parent_sampled, remote_parent_not_sampled, "
                   "local_parent_sampled, local_parent_not_sampled, each a sampler), always_on, always_off or "
                   "trace_id_ratio_based (ratio). Absent: parent_based with an always_on root."),
          Field("-", &TracesConfigV030::migrated_from_v02, "MigratedFromV02")};
}

// An optional part counts as set as soon as it is present, so an empty limits section already
// makes this false. The migration mark is not looked at. A member added to the struct needs a term
// here, or a section holding only that member would pass as zero.
bool TracesConfigV030::IsZero() const {
  return level == configtelemetry::Level() && propagators.empty() && !limits && processors.empty() && !sampler;
}

// Because ",remain" takes any unknown key as an attribute of the older form, a misspelt key is not
// reported as unknown. "atributes" with a list lands in legacy_attributes and is refused by
// Validate as neither string nor null; with a text it becomes an attribute of that name.
FieldList<ResourceConfigV030> ResourceConfigV030::Fields() {
  return {Field("attributes,omitempty", &ResourceConfigV030::attributes)
              .Doc("Attributes of the resource, added after the agent's own (service.name, service.version, "
                   "service.instance.id); a name given again takes the last value."),
          Field("attributes_list,omitempty", &ResourceConfigV030::attributes_list).Doc("Refused: use attributes."),
          Field("detectors,omitempty", &ResourceConfigV030::detectors).Doc("Accepted, without effect."),
          Field("schema_url,omitempty", &ResourceConfigV030::schema_url).Doc("Schema URL of the resource."),
          Field("detection/development,omitempty", &ResourceConfigV030::detection_development)
              .Doc("Attributes detected on the host, under the configured ones (experimental)."),
          Field(",remain", &ResourceConfigV030::legacy_attributes, "LegacyAttributes")
              .Doc("The older form: the key is the attribute's name, its value a text; null removes one of the agent's "
                   "own. Cannot be mixed with attributes.")};
}

// The result of DefaultConfig is not zero by this test, since its schema_url is set.
bool ResourceConfigV030::IsZero() const {
  return attributes.empty() && !attributes_list && !detectors && !schema_url && !detection_development &&
         legacy_attributes.empty();
}

// Returns the first refusal only, in the order attributes_list, value types, mixed forms.
Error ResourceConfigV030::Validate() const {
  if (attributes_list) {
    return Error::New("resource::attributes_list is not currently supported, please use resource::attributes");
  }
  // The map is sorted by name, so with two bad values, "b" and "a", the error names "a" wherever
  // they stood in the file. Null must pass, as it is the way to remove a default attribute.
  for (const auto& [name, value] : legacy_attributes) {
    if (!value.IsNull() && !value.IsString())
      return Errorf("legacy resource attribute {} must be string or null", Quote(name));
  }
  if (!attributes.empty() && !legacy_attributes.empty()) {
    return Error::New("resource::attributes cannot be used together with legacy inline resource attributes");
  }
  return {};
}

// The two metrics rules come before CheckTelemetry, so a configuration that has no readers and
// also a bad log encoding reports the readers first.
Error Config::Validate() const {
  if (metrics.level != configtelemetry::kLevelNone && metrics.readers.empty()) {
    return Error::New("collector telemetry metrics reader should exist when metric level is not none");
  }
  // Tests presence, not content: an empty views list is refused below detailed too. As the default
  // level is normal, setting views means raising the level as well.
  if (metrics.views && metrics.level != configtelemetry::kLevelDetailed) {
    return Error::New(
        "service::telemetry::metrics::views can only be set when service::telemetry::metrics::level is detailed");
  }
  return CheckTelemetry(*this);
}

// Each call builds a new value, so a caller may change its copy freely. Traces are on at basic but
// have no processor, so no span is recorded until one is configured.
Config DefaultConfig() {
  Config c;
  c.logs.level = {Level::Info};
  c.logs.encoding = "console";
  // With 350 equal records inside one 10 s period, the first 10 pass, then numbers 110, 210 and
  // 310: 13 are written.
  c.logs.sampling = LogsSamplingConfig{
      .enabled = true, .tick = std::chrono::seconds(10), .initial = 10, .thereafter = 100};
  c.logs.output_paths = {"stderr"};
  c.logs.error_output_paths = {"stderr"};
  c.metrics.level = configtelemetry::kLevelNormal;
  MetricReader pull;
  // Designated initializers must follow the declaration order of Prometheus. The switches are
  // written out although absent means the same, so the defaults show them.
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

// Each call uses up the first segment and recurses with the others. For {"headers", "*", "value"}
// it enters the map at headers, visits every list element and overwrites value in each. Where the
// value's kind does not fit the segment, that branch is left unchanged without an error, so a path
// must match the layout exactly to have effect.
void RedactHeaderPath(Plain& value, const std::vector<std::string>& parts) {
  if (parts.empty()) return;
  const std::vector<std::string> rest(parts.begin() + 1, parts.end());
  // A path has to end in a key: after a final "*" the recursion gets no segments and returns at
  // once, changing nothing.
  if (parts[0] == "*") {
    if (!value.IsList()) return;
    for (Plain& e : value.AsList()) RedactHeaderPath(e, rest);
    return;
  }
  if (!value.IsMap()) return;
  std::string_view alternatives = parts[0];
  while (true) {
    // Takes one alternative per round: "batch|simple" gives "batch", then "simple". Without a bar,
    // substr up to npos yields all that is left.
    size_t bar = alternatives.find('|');
    std::string key(alternatives.substr(0, bar));
    // The last segment overwrites the whole value under the key, whatever its kind; earlier
    // segments only lead further down.
    if (rest.empty()) {
      // "key?" only rewrites a key that is there.
      Plain::Map& m = value.AsMap();
      if (key.ends_with('?')) {
        key.pop_back();
        if (auto it = m.find(key); it != m.end()) it->second = Plain("[REDACTED]");
      } else {
        // The subscript inserts a missing key, so a header entry without a value comes out looking
        // like one that has a value.
        m[key] = Plain("[REDACTED]");
      }
    } else {
      Plain::Map& m = value.AsMap();
      // Uses find so that a missing section is not created: with "batch|simple", a processor that
      // has only batch gains no simple. A trailing "?" has no special meaning in this branch.
      if (auto it = m.find(key); it != m.end()) RedactHeaderPath(it->second, rest);
    }
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
    // the same key forever.
    if (bar == std::string_view::npos) break;
    alternatives.remove_prefix(bar + 1);
  }
}

// Splits at every dot, so a key that itself contains a dot cannot be reached. "otlp.headers_list?"
// becomes {"otlp", "headers_list?"}; the bars and the question mark stay in the segments for
// RedactHeaderPath to interpret.
void RedactHeaders(Plain& value, std::string_view path) {
  std::vector<std::string> parts;
  while (true) {
    size_t dot = path.find('.');
    parts.emplace_back(path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  // The old header values are gone from value afterwards, so it has to be a tree meant for output,
  // not one the exporters still read their headers from.
  RedactHeaderPath(value, parts);
}

}  // namespace quarnel::service::conftelemetry
