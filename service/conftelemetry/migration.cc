// Decoding of the three signal sections in the current form or, failing
// that, the older one (converted and marked), and their writing with the
// OTLP header values redacted.
#include "service/conftelemetry/config.h"

#include <array>
#include <span>
#include <string>
#include <vector>

namespace quarnel::service::conftelemetry {

namespace {

// ---- the older form (file format 0.2) ----

template <bool kMetric>
struct OTLPV02 {
  // Optional members keep a key that was left out apart from one set to an empty or zero value,
  // and the conversion passes that difference on.
  std::optional<std::string> certificate{};
  std::optional<std::string> client_certificate{};
  std::optional<std::string> client_key{};
  std::optional<std::string> compression{};
  std::string endpoint{};
  // A map from name to value here, where the current form has a list of name and value pairs;
  // OTLPV02ToV03 turns one into the other.
  std::map<std::string, std::string> headers{};
  std::optional<bool> insecure{};
  std::string protocol{};
  std::optional<int64_t> timeout{};
  // Both instantiations have this member and the next, but Fields registers their keys only for
  // metrics.
  std::optional<std::string> default_histogram_aggregation{};
  std::optional<std::string> temporality_preference{};
  // Ties each configuration key to its member. A member without an entry here is not read from the
  // configuration.
  static FieldList<OTLPV02> Fields() {
    FieldList<OTLPV02> f = {
        Field("certificate", &OTLPV02::certificate), Field("client_certificate", &OTLPV02::client_certificate),
        Field("client_key", &OTLPV02::client_key),   Field("compression", &OTLPV02::compression),
        Field("endpoint", &OTLPV02::endpoint),       Field("headers", &OTLPV02::headers),
        Field("insecure", &OTLPV02::insecure),       Field("protocol", &OTLPV02::protocol),
        Field("timeout", &OTLPV02::timeout)};
    if constexpr (kMetric) {
      f.push_back(Field("default_histogram_aggregation", &OTLPV02::default_histogram_aggregation));
      f.push_back(Field("temporality_preference", &OTLPV02::temporality_preference));
    }
    return f;
  }
};

struct ZipkinV02 {
  std::string endpoint{};
  std::optional<int64_t> timeout{};
  static FieldList<ZipkinV02> Fields() {
    return {Field("endpoint", &ZipkinV02::endpoint), Field("timeout", &ZipkinV02::timeout)};
  }
};

// The `,remain` entry collects the keys that match no other field, so an exporter of another type
// is kept and carried through the conversion instead of being lost.
struct SpanExporterV02 {
  std::optional<Plain> console{};
  std::optional<OTLPV02<false>> otlp{};
  std::optional<ZipkinV02> zipkin{};
  AnyMap additional{};
  static FieldList<SpanExporterV02> Fields() {
    return {Field("console", &SpanExporterV02::console), Field("otlp", &SpanExporterV02::otlp),
            Field("zipkin", &SpanExporterV02::zipkin), Field(",remain", &SpanExporterV02::additional, "Additional")};
  }
};
// Has no zipkin member, as that exporter takes spans only; a `zipkin` key here lands among the
// additional ones.
struct LogRecordExporterV02 {
  std::optional<Plain> console{};
  std::optional<OTLPV02<false>> otlp{};
  AnyMap additional{};
  static FieldList<LogRecordExporterV02> Fields() {
    return {Field("console", &LogRecordExporterV02::console), Field("otlp", &LogRecordExporterV02::otlp),
            Field(",remain", &LogRecordExporterV02::additional, "Additional")};
  }
};

struct PushMetricExporterV02 {
  std::optional<Plain> console{};
  std::optional<OTLPV02<true>> otlp{};
  std::optional<Plain> prometheus{};
  AnyMap additional{};
  static FieldList<PushMetricExporterV02> Fields() {
    return {Field("console", &PushMetricExporterV02::console), Field("otlp", &PushMetricExporterV02::otlp),
            Field("prometheus", &PushMetricExporterV02::prometheus),
            Field(",remain", &PushMetricExporterV02::additional, "Additional")};
  }
};
// Prometheus has full settings here because a pull reader serves it, whereas the push exporter
// above keeps that key as an undecoded value.
struct PullMetricExporterV02 {
  std::optional<Plain> console{};
  std::optional<OTLPV02<true>> otlp{};
  std::optional<Prometheus> prometheus{};
  AnyMap additional{};
  static FieldList<PullMetricExporterV02> Fields() {
    return {Field("console", &PullMetricExporterV02::console), Field("otlp", &PullMetricExporterV02::otlp),
            Field("prometheus", &PullMetricExporterV02::prometheus),
            Field(",remain", &PullMetricExporterV02::additional, "Additional")};
  }
};
struct PeriodicReaderV02 {
  PushMetricExporterV02 exporter{};
  std::optional<int64_t> interval{};
  std::optional<int64_t> timeout{};
  static FieldList<PeriodicReaderV02> Fields() {
    return {Field("exporter", &PeriodicReaderV02::exporter), Field("interval", &PeriodicReaderV02::interval),
            Field("timeout", &PeriodicReaderV02::timeout)};
  }
};
struct PullReaderV02 {
  PullMetricExporterV02 exporter{};
  static FieldList<PullReaderV02> Fields() { return {Field("exporter", &PullReaderV02::exporter)}; }
};
// Both kinds are optional, and ReadersV02ToV03 converts whichever is set.
struct MetricReaderV02 {
  std::optional<PeriodicReaderV02> periodic{};
  std::optional<PullReaderV02> pull{};
  static FieldList<MetricReaderV02> Fields() {
    return {Field("periodic", &MetricReaderV02::periodic), Field("pull", &MetricReaderV02::pull)};
  }
};

// Differs from the current logs section in the exporter type of its processors. The other members
// are copied one by one in both directions by LogsConfigV030::Unmarshal, so a setting added here
// needs its entry in Fields, its seed value and its copy back as well.
struct LogsConfigV020 {
  LogLevel level{};
  bool development = false;
  std::string encoding{};
  bool disable_caller = false;
  bool disable_stacktrace = false;
  std::optional<LogsSamplingConfig> sampling{};
  std::vector<std::string> output_paths{};
  std::vector<std::string> error_output_paths{};
  AnyMap initial_fields{};
  // The processor template is the current one with the older exporter inside, so the batch
  // settings have the same names in both forms.
  std::vector<Processor<LogRecordExporterV02>> processors{};
  static FieldList<LogsConfigV020> Fields() {
    return {Field("level", &LogsConfigV020::level),
            Field("development", &LogsConfigV020::development),
            Field("encoding", &LogsConfigV020::encoding),
            Field("disable_caller", &LogsConfigV020::disable_caller),
            Field("disable_stacktrace", &LogsConfigV020::disable_stacktrace),
            Field("sampling", &LogsConfigV020::sampling),
            Field("output_paths", &LogsConfigV020::output_paths),
            Field("error_output_paths", &LogsConfigV020::error_output_paths),
            Field("initial_fields", &LogsConfigV020::initial_fields),
            Field("processors", &LogsConfigV020::processors)};
  }
};

// Only the readers need converting; the level passes through unchanged.
struct MetricsConfigV020 {
  configtelemetry::Level level{};
  std::vector<MetricReaderV02> readers{};
  static FieldList<MetricsConfigV020> Fields() {
    return {Field("level", &MetricsConfigV020::level), Field("readers", &MetricsConfigV020::readers)};
  }
};

// Level and propagators pass through unchanged, and the processors are converted.
struct TracesConfigV020 {
  configtelemetry::Level level{};
  std::vector<std::string> propagators{};
  std::vector<Processor<SpanExporterV02>> processors{};
  static FieldList<TracesConfigV020> Fields() {
    return {Field("level", &TracesConfigV020::level), Field("propagators", &TracesConfigV020::propagators),
            Field("processors", &TracesConfigV020::processors)};
  }
};

// ---- conversions ----

template <bool kMetric>
std::optional<OTLPExporter<kMetric>> OTLPV02ToV03(const std::optional<OTLPV02<kMetric>>& in) {
  // An exporter that was not configured stays absent rather than turning into one with default
  // settings.
  if (!in) return std::nullopt;
  OTLPExporter<kMetric> out;
  out.certificate = in->certificate;
  out.client_certificate = in->client_certificate;
  out.client_key = in->client_key;
  out.compression = in->compression;
  out.insecure = in->insecure;
  out.timeout = in->timeout;
  // Normalized here because CompleteOTLP runs only for sections that decode in the current form.
  // The insecure flag goes along as the second input.
  out.endpoint = NormalizeEndpoint(in->endpoint, in->insecure);
  out.protocol = in->protocol;
  std::vector<NameValue> headers;
  // A std::map iterates in key order, so headers written as b: 2, a: 1 become the list a=1, b=2,
  // each name once.
  for (const auto& [name, value] : in->headers) headers.push_back({.name = name, .value = value});
  out.headers = std::move(headers);
  return out;
}

// One of two overloads; ProcessorsV02ToV03 picks between them by the exporter type of its input,
// so a new signal needs an overload of the same name.
SpanExporter ExporterV02ToV03(const SpanExporterV02& in) {
  SpanExporter out{.console = in.console, .otlp = OTLPV02ToV03(in.otlp), .additional = in.additional};
  if (in.zipkin) out.zipkin = Zipkin{.endpoint = in.zipkin->endpoint, .timeout = in.zipkin->timeout};
  return out;
}
LogRecordExporter ExporterV02ToV03(const LogRecordExporterV02& in) {
  return {.console = in.console, .otlp = OTLPV02ToV03(in.otlp), .additional = in.additional};
}

// Out appears only in the return type, so callers must name it, while In is deduced from the
// argument.
template <typename Out, typename In>
std::vector<Processor<Out>> ProcessorsV02ToV03(const std::vector<Processor<In>>& in) {
  std::vector<Processor<Out>> out;
  for (const auto& p : in) {
    // An entry with neither batch nor simple is still passed on with its additional keys, so the
    // result has as many processors as the input, in the same order.
    Processor<Out> q{.additional = p.additional};
    if (p.batch) {
      q.batch = BatchProcessor<Out>{.export_timeout = p.batch->export_timeout,
                                    .max_export_batch_size = p.batch->max_export_batch_size,
                                    .max_queue_size = p.batch->max_queue_size,
                                    .schedule_delay = p.batch->schedule_delay,
                                    .exporter = ExporterV02ToV03(p.batch->exporter)};
    }
    if (p.simple) q.simple = SimpleProcessor<Out>{.exporter = ExporterV02ToV03(p.simple->exporter)};
    out.push_back(std::move(q));
  }
  return out;
}

// Gives one reader for each input reader, in order. Interval and timeout stay absent when they
// were not set.
std::vector<MetricReader> ReadersV02ToV03(const std::vector<MetricReaderV02>& in) {
  std::vector<MetricReader> out;
  for (const auto& r : in) {
    MetricReader m;
    if (r.periodic) {
      m.periodic = PeriodicReader{.exporter = {.console = r.periodic->exporter.console,
                                               .otlp = OTLPV02ToV03(r.periodic->exporter.otlp),
                                               .additional = r.periodic->exporter.additional},
                                  .interval = r.periodic->interval,
                                  .timeout = r.periodic->timeout};
    }
    if (r.pull) {
      // Copied field by field: absent flags stay absent.
      m.pull = PullReader{
          .exporter = {.prometheus = r.pull->exporter.prometheus, .additional = r.pull->exporter.additional}};
    }
    out.push_back(std::move(m));
  }
  return out;
}

// ---- completion of the current form ----

template <bool kMetric>
void CompleteOTLP(std::optional<OTLPExporter<kMetric>>& otlp) {
  // Normalizes in place. An endpoint that was left out stays absent and is not replaced by a
  // normalized empty string.
  if (otlp && otlp->endpoint) otlp->endpoint = NormalizeEndpoint(*otlp->endpoint, otlp->insecure);
}

template <typename Exporter>
void CompleteProcessors(std::vector<Processor<Exporter>>& processors) {
  // By reference, since the endpoints are changed inside the caller's processors.
  for (auto& p : processors) {
    if (p.batch) CompleteOTLP(p.batch->exporter.otlp);
    if (p.simple) CompleteOTLP(p.simple->exporter.otlp);
  }
}

// The keys kept as another processor or exporter type (at path, below the
// section decoded): the agent builds none, so a misspelt `prometheus` would
// serve nothing; each is warned of, with the type likely meant.
void WarnOtherTypes(const std::string& path, const AnyMap& additional, const std::vector<std::string>& types) {
  // Only the names matter for the warning; the values kept under them are not looked at.
  std::vector<std::string> keys;
  for (const auto& [key, unused] : additional) keys.push_back(key);
  cfgmap::WarnIgnoredKeys(path, keys, types);
}

template <typename Exporter>
void WarnOtherProcessorTypes(const std::vector<Processor<Exporter>>& processors,
                             const std::vector<std::string>& exporters) {
  for (size_t i = 0; i < processors.size(); ++i) {
    // The index counts from zero, so a stray exporter key in the second processor's batch is
    // reported under "processors[1]::batch::exporter".
    const std::string at = "processors[" + std::to_string(i) + "]";
    const Processor<Exporter>& p = processors[i];
    WarnOtherTypes(at, p.additional, {"batch", "simple"});
    if (p.batch) WarnOtherTypes(at + "::batch::exporter", p.batch->exporter.additional, exporters);
    if (p.simple) WarnOtherTypes(at + "::simple::exporter", p.simple->exporter.additional, exporters);
  }
}

// Writes the record, then rewrites the header values along each of `paths`.
template <typename R>
Error MarshalRedacted(const R& record, cfgmap::Conf& conf, std::span<const std::string_view> paths,
                      std::string_view section) {
  // The record is written with its real header values first, so on an error conf must not be shown
  // or stored as if it were redacted.
  if (Error err = conf.Marshal(record)) {
    return Errorf("conftelemetry: failed to marshal {} configuration: {}", section, err);
  }
  // Redaction works on this separate tree and does not touch conf, so the merge at the end is what
  // puts the rewritten values into the output. Without it the real header values would remain
  // there.
  Plain tree = conf.ToStringMap();
  for (std::string_view path : paths) RedactHeaders(tree, path);
  // A result that is not a map has no headers to rewrite and nothing to merge.
  if (!tree.IsMap()) return {};
  return conf.Merge(cfgmap::Conf::NewFromStringMap(tree.AsMap()));
}

// Header values of the OTLP exporters: each `headers` entry's value, and the
// whole `headers_list` text ("k1=v1,k2=v2") when one is set.
constexpr std::array<std::string_view, 2> kProcessorHeaders = {
    "processors.*.simple|batch.exporter.otlp.headers.*.value", "processors.*.simple|batch.exporter.otlp.headers_list?"};
// The same two places for metrics, where the exporter sits under a reader's `periodic` key instead
// of a processor's `simple` or `batch`. A header setting that no path here or above covers would
// be written out as it is.
constexpr std::array<std::string_view, 2> kReaderHeaders = {"readers.*.periodic.exporter.otlp.headers.*.value",
                                                            "readers.*.periodic.exporter.otlp.headers_list?"};

}  // namespace

Error LogsConfigV030::Unmarshal(cfgmap::Conf& conf) {
  // Holds the defaults set before decoding. A failed attempt can leave some members already
  // overwritten, and the second attempt must not start from such a mix.
  const LogsConfigV030 before = *this;
  Error err = conf.Unmarshal(this);
  if (!err) {
    // Runs only after the current form decoded; the older form's endpoints are normalized during
    // conversion instead.
    CompleteProcessors(processors);
    WarnOtherProcessorTypes(processors, {"console", "otlp"});
    return {};
  }
  *this = before;
  // Seeded with the defaults, so a key missing from an older section keeps its default. A default
  // level of info, for example, survives a section that sets only processors. The processors
  // themselves start empty.
  LogsConfigV020 old{.level = before.level,
                     .development = before.development,
                     .encoding = before.encoding,
                     .disable_caller = before.disable_caller,
                     .disable_stacktrace = before.disable_stacktrace,
                     .sampling = before.sampling,
                     .output_paths = before.output_paths,
                     .error_output_paths = before.error_output_paths,
                     .initial_fields = before.initial_fields};
  // When both forms fail, the section is back at its defaults and the first error is returned; the
  // second one is dropped.
  if (conf.Unmarshal(&old)) return err;  // the current form's error names what it expected
  // Set only once the older form has decoded, so a failed call leaves the mark as it was.
  migrated_from_v02 = true;
  level = old.level;
  development = old.development;
  encoding = old.encoding;
  disable_caller = old.disable_caller;
  disable_stacktrace = old.disable_stacktrace;
  sampling = old.sampling;
  output_paths = old.output_paths;
  error_output_paths = old.error_output_paths;
  initial_fields = old.initial_fields;
  // Replaces the whole list, so default processors, if there were any, are not mixed with the
  // converted ones.
  processors = ProcessorsV02ToV03<LogRecordExporter>(old.processors);
  return {};
}

Error LogsConfigV030::Marshal(cfgmap::Conf& conf) const {
  // The section name goes only into the error text, as in "failed to marshal logs configuration".
  return MarshalRedacted(*this, conf, kProcessorHeaders, "logs");
}

Error MetricsConfigV030::Unmarshal(cfgmap::Conf& conf) {
  // Follows the same steps as the logs section: decode, restore on failure, then try the older
  // form.
  const MetricsConfigV030 before = *this;
  Error err = conf.Unmarshal(this);
  if (!err) {
    for (size_t i = 0; i < readers.size(); ++i) {
      const std::string at = "readers[" + std::to_string(i) + "]";
      MetricReader& r = readers[i];
      if (r.periodic) WarnOtherTypes(at + "::periodic::exporter", r.periodic->exporter.additional, {"console", "otlp"});
      if (r.pull) WarnOtherTypes(at + "::pull::exporter", r.pull->exporter.additional, {"prometheus"});
      if (r.periodic) CompleteOTLP(r.periodic->exporter.otlp);
      if (r.pull && r.pull->exporter.prometheus) {
        Prometheus& p = *r.pull->exporter.prometheus;
        // An absent flag becomes true while an explicit false is kept. With only `without_units:
        // false` given, units stay on and the other two flags become true. Readers converted from
        // the older form do not pass through here.
        if (!p.without_scope_info) p.without_scope_info = true;
        if (!p.without_units) p.without_units = true;
        if (!p.without_type_suffix) p.without_type_suffix = true;
      }
    }
    return {};
  }
  *this = before;
  // Readers are not seeded, as they are replaced as a whole by the converted ones.
  MetricsConfigV020 old{.level = before.level};
  if (conf.Unmarshal(&old)) return err;
  migrated_from_v02 = true;
  level = old.level;
  // Absent Prometheus flags are still absent after this, so whoever reads them must handle three
  // states: unset, true and false.
  readers = ReadersV02ToV03(old.readers);
  return {};
}

Error MetricsConfigV030::Marshal(cfgmap::Conf& conf) const {
  return MarshalRedacted(*this, conf, kReaderHeaders, "metrics");
}

Error TracesConfigV030::Unmarshal(cfgmap::Conf& conf) {
  // The same fallback as for logs, with the propagators as an additional setting to save and
  // restore.
  const TracesConfigV030 before = *this;
  Error err = conf.Unmarshal(this);
  if (!err) {
    CompleteProcessors(processors);
    // Zipkin is listed for traces alone, so a `zipkin` exporter under logs is warned of and one
    // here is not.
    WarnOtherProcessorTypes(processors, {"console", "otlp", "zipkin"});
    return {};
  }
  *this = before;
  // Propagators are seeded along with the level, so an older section that leaves them out keeps
  // the default ones.
  TracesConfigV020 old{.level = before.level, .propagators = before.propagators};
  if (conf.Unmarshal(&old)) return err;
  migrated_from_v02 = true;
  level = old.level;
  propagators = old.propagators;
  processors = ProcessorsV02ToV03<SpanExporter>(old.processors);
  return {};
}

Error TracesConfigV030::Marshal(cfgmap::Conf& conf) const {
  // Traces share the header paths with logs because both keep their exporters under `processors`.
  return MarshalRedacted(*this, conf, kProcessorHeaders, "traces");
}

}  // namespace quarnel::service::conftelemetry
