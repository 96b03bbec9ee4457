/*
 * Binds the include/exclude records to their configuration keys, checks them per signal and turns
 * generic properties into the metric form. The field tables drive decoding, which checks only the
 * shape of the input; whether the filled fields suit spans, logs or metrics is decided afterwards
 * by the validator for that signal. The validators are const and share nothing but the fixed set
 * of span kinds. The metric conversion runs the metric validator itself, so its callers need not
 * do so first.
 */
#include "internal/filter/filterconfig/filterconfig.h"

#include <algorithm>
#include <set>

#include "cfgmap/codec.h"
#include "internal/base/error.h"

namespace quarnel::filterconfig {

namespace {

// SPAN_KIND_UNSPECIFIED is not a standard kind here; std::set keeps the
// names in byte order for the message.
const std::set<std::string, std::less<>>& StandardSpanKinds() {
  // Built on the first call and then shared; C++ runs this initialisation once even when several
  // threads arrive together.
  static const std::set<std::string, std::less<>> kinds = {"SPAN_KIND_INTERNAL", "SPAN_KIND_CLIENT", "SPAN_KIND_SERVER",
                                                           "SPAN_KIND_CONSUMER", "SPAN_KIND_PRODUCER"};
  return kinds;
}

std::string BracketedKinds() {
  std::string out = "[";
  for (const std::string& k : StandardSpanKinds()) {
    // The size exceeds 1 once a name follows the bracket, so the first name gets no space before
    // it and there is none before the closing bracket.
    if (out.size() > 1) out.push_back(' ');
    out.append(k);
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::vector<cfgmap::FieldDesc<Attribute>> Attribute::Fields() {
  // The value has no fixed type: 200, a text or a list all decode, and a missing value key leaves
  // it null.
  return {cfgmap::Field("key", &Attribute::key).Doc("Attribute name to match."),
          cfgmap::Field("value", &Attribute::value).Doc("Value the attribute must have; empty matches any value.")};
}

std::vector<cfgmap::FieldDesc<InstrumentationLibrary>> InstrumentationLibrary::Fields() {
  return {
      cfgmap::Field("name", &InstrumentationLibrary::name).Doc("Instrumentation scope name to match."),
      cfgmap::Field("version", &InstrumentationLibrary::version).Doc("Scope version to match; absent matches any.")};
}

std::vector<cfgmap::FieldDesc<LogSeverityNumberMatchProperties>> LogSeverityNumberMatchProperties::Fields() {
  return {cfgmap::Field("min", &LogSeverityNumberMatchProperties::min).Doc("Lowest severity number that matches."),
          cfgmap::Field("match_undefined", &LogSeverityNumberMatchProperties::match_undefined)
              .Doc("Also match records without a severity number.")};
}

std::vector<cfgmap::FieldDesc<MatchProperties>> MatchProperties::Fields() {
  // The squashed entry puts the members of config on this level: match_type and regexp are written
  // beside services, not under a key of their own.
  return {
      cfgmap::Field(",squash", &MatchProperties::config, "Config"),
      cfgmap::Field("services", &MatchProperties::services).Doc("Service names to match."),
      cfgmap::Field("span_names", &MatchProperties::span_names).Doc("Span names to match."),
      cfgmap::Field("log_bodies", &MatchProperties::log_bodies).Doc("Log bodies to match."),
      cfgmap::Field("log_severity_texts", &MatchProperties::log_severity_texts).Doc("Severity texts to match."),
      cfgmap::Field("log_severity_number", &MatchProperties::log_severity_number)
          .Doc("Severity number range to match."),
      cfgmap::Field("metric_names", &MatchProperties::metric_names).Doc("Metric names to match."),
      cfgmap::Field("attributes", &MatchProperties::attributes).Doc("Attributes every matching item must have."),
      cfgmap::Field("resources", &MatchProperties::resources).Doc("Resource attributes every matching item must have."),
      cfgmap::Field("libraries", &MatchProperties::libraries).Doc("Instrumentation scopes to match."),
      cfgmap::Field("span_kinds", &MatchProperties::span_kinds).Doc("Span kinds to match.")};
}

std::vector<cfgmap::FieldDesc<MatchConfig>> MatchConfig::Fields() {
  return {cfgmap::Field("include", &MatchConfig::include).Doc("Only items matching these properties are processed."),
          cfgmap::Field("exclude", &MatchConfig::exclude).Doc("Items matching these properties are not processed.")};
}

std::vector<cfgmap::FieldDesc<MetricMatchProperties>> MetricMatchProperties::Fields() {
  return {
      cfgmap::Field("match_type", &MetricMatchProperties::match_type)
          .Doc("How names are compared: strict, regexp or expr."),
      cfgmap::Field("regexp", &MetricMatchProperties::regexp).Doc("Options of regexp matching."),
      cfgmap::Field("metric_names", &MetricMatchProperties::metric_names).Doc("Metric names (or patterns) to match."),
      cfgmap::Field("expressions", &MetricMatchProperties::expressions).Doc("Expressions to match (match_type expr)."),
      cfgmap::Field("resource_attributes", &MetricMatchProperties::resource_attributes)
          .Doc("Resource attributes every matching metric must have.")};
}

// Looks at which fields are filled, not at what they hold, except for span_kinds under strict. An
// attribute with an empty key therefore passes here.
Error MatchProperties::ValidateForSpans() const {
  if (!log_bodies.empty()) return Error::New("log_bodies should not be specified for trace spans");
  if (!log_severity_texts.empty()) return Error::New("log_severity_texts should not be specified for trace spans");
  if (log_severity_number) return Error::New("log_severity_number should not be specified for trace spans");
  if (!metric_names.empty()) return Error::New("metric_names should not be specified for trace spans");
  // The log and metric fields are known to be empty by now, so just the fields usable for spans
  // are counted.
  if (services.empty() && span_names.empty() && attributes.empty() && libraries.empty() && resources.empty() &&
      span_kinds.empty()) {
    // The double space is part of the text; the tests compare the whole message.
    return Error::New(R"(at least one of "attributes", "libraries",  or "resources" field must be specified)");
  }
  // The comparison is exact: with match_type regexp, or Strict with a capital, the loop is skipped
  // and a kind such as SERVER passes.
  if (config.match_type == filterset::kStrict) {
    for (const std::string& kind : span_kinds) {
      // One unknown name rejects the whole list: [SPAN_KIND_SERVER, SERVER] fails on its second
      // entry.
      if (StandardSpanKinds().count(kind) == 0) {
        return Errorf("span_kinds string must match one of the standard span kinds when match_type=strict: {}",
                      BracketedKinds());
      }
    }
  }
  return {};
}

// Unlike the span check, one message covers all the foreign fields, so it does not tell which of
// them was filled.
Error MatchProperties::ValidateForLogs() const {
  if (!span_names.empty() || !services.empty() || !span_kinds.empty() || !metric_names.empty()) {
    return Error::New("services, span_names, span_kinds and metric_names are not valid for log records");
  }
  // A log_severity_number block counts by being present, even with min left at 0, because the
  // optional is tested and not the number.
  if (attributes.empty() && libraries.empty() && resources.empty() && log_bodies.empty() &&
      log_severity_texts.empty() && !log_severity_number) {
    return Error::New(
        R"(at least one of "attributes", "libraries", "span_kinds", "resources", "log_bodies", "log_severity_texts" or "log_severity_number" field must be specified)");
  }
  return {};
}

// attributes and libraries are refused here although spans and logs accept them; resources is the
// one selector that all three signals share.
Error MatchProperties::ValidateForMetrics() const {
  if (!log_bodies.empty() || !log_severity_texts.empty() || log_severity_number || !span_names.empty() ||
      !services.empty() || !span_kinds.empty() || !attributes.empty() || !libraries.empty()) {
    return Error::New(
        R"("span_names", "span_kinds", "log_bodies", "log_severity_texts", "log_severity_number", "services", "attributes" and "libraries" are not valid for metrics)");
  }
  if (metric_names.empty() && resources.empty()) {
    return Error::New(R"(at least one of "metric_names" or "resources" field must be specified)");
  }
  return {};
}

// A successful result can still hold no value, so callers test ok() first and has_value() second.
Result<std::optional<MetricMatchProperties>> CreateMetricMatchPropertiesFromDefault(
    const std::optional<MatchProperties>& props) {
  if (!props) return std::optional<MetricMatchProperties>();
  // An Error tests true when it holds a failure, which is passed on unchanged.
  if (Error err = props->ValidateForMetrics()) return err;
  // The members are copied one by one, so props stays as it was; expressions keeps its empty
  // default because generic properties have no such field.
  MetricMatchProperties out;
  out.match_type = props->config.match_type;
  out.regexp = props->config.regexp;
  out.metric_names = props->metric_names;
  out.resource_attributes = props->resources;
  return std::optional<MetricMatchProperties>(std::move(out));
}

}  // namespace quarnel::filterconfig
