// The filter processor's configuration record: legacy match rules per
// signal, per-context condition lists, and condition groups.
//
//   processors:
//     filter:
//       error_mode: ignore
//       logs:
//         exclude: {match_type: strict, severity_number: {min: DEBUG4, match_undefined: true}}
//       trace_conditions: ['span.name == "health"']
//
// Decoding (Unmarshal) first rewrites each condition-group key that is set
// (trace_conditions, metric_conditions, log_conditions, profile_conditions):
// a list of plain texts becomes one group holding them; a list of maps stays
// as it is. Errors: "invalid %s type, expected: array, got: %T" (the key, the
// value's type), "condition cannot be empty" for a null element,
// "configuring multiple configuration styles is not supported, please use
// only Basic configuration or only Advanced configuration" for texts and
// maps in one list. A key no field takes is an error.
//
// Validation returns the first exclusion alone (condition groups against the
// per-context lists of their signal, then per-context lists against legacy
// rules; the texts are in config.cc), then the severity checks of the legacy
// log rules: "'%s' is not a valid severity: not a valid severity" (the text
// as configured; an empty text is valid). A list counts as set when it is
// given, even empty. Between the two groups of exclusions the condition
// groups are parsed, after them every per-context list (with the error mode
// "propagate"); parse and severity errors are joined. Validation logs
// nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cfgmap/codec.h"
#include "internal/filter/filterconfig/filterconfig.h"
#include "processor/filterprocessor/internal/condition/condition.h"

namespace quarnel::filterprocessor {

struct FunctionTables;

using condition::ContextConditions;
using condition::ErrorModeSetting;

// A severity given as text: "1" to "24" or TRACE ... FATAL4, any case.
struct LogSeverityNumberMatchProperties {
  std::string min{};
  bool match_undefined = false;

  static cfgmap::FieldList<LogSeverityNumberMatchProperties> Fields() {
    return {cfgmap::Field("min", &LogSeverityNumberMatchProperties::min).Doc("Lowest severity number that matches."),
            cfgmap::Field("match_undefined", &LogSeverityNumberMatchProperties::match_undefined)
                .Doc("Also match records without a severity number.")};
  }
};

// The severity number of a severity text (upper-cased); 0 when it is none.
int32_t SeverityNumber(std::string_view text);
// An empty text is valid; otherwise it must be one of the 48 severity texts.
Error ValidateSeverity(std::string_view text);

// One legacy log rule.
struct LogMatchProperties {
  std::string match_type{};
  std::vector<filterconfig::Attribute> resource_attributes{};
  std::vector<filterconfig::Attribute> record_attributes{};
  std::vector<std::string> severity_texts{};
  std::optional<LogSeverityNumberMatchProperties> severity_number{};
  std::vector<std::string> bodies{};

  static cfgmap::FieldList<LogMatchProperties> Fields() {
    return {
        cfgmap::Field("match_type", &LogMatchProperties::match_type).Doc("How values are compared: strict or regexp."),
        cfgmap::Field("resource_attributes", &LogMatchProperties::resource_attributes)
            .Doc("Resource attributes a matching record must have."),
        cfgmap::Field("record_attributes", &LogMatchProperties::record_attributes)
            .Doc("Attributes a matching record must have."),
        cfgmap::Field("severity_texts", &LogMatchProperties::severity_texts).Doc("Severity texts to match."),
        cfgmap::Field("severity_number", &LogMatchProperties::severity_number).Doc("Severity number range to match."),
        cfgmap::Field("bodies", &LogMatchProperties::bodies).Doc("Bodies to match.")};
  }
  // No attributes, severity texts, bodies or severity number (match_type
  // does not count).
  bool IsEmpty() const;
  // The generic form: the same match type (no cache settings), resources,
  // attributes, severity texts and bodies; the severity's minimum as its
  // number (0 for a text that is none).
  filterconfig::MatchProperties MatchProperties() const;
};

struct MetricFilters {
  std::optional<filterconfig::MetricMatchProperties> include{};
  std::optional<filterconfig::MetricMatchProperties> exclude{};
  std::optional<filterset::regexp::Config> regexp{};  // accepted, without effect
  std::optional<std::vector<std::string>> resource{};
  std::optional<std::vector<std::string>> metric{};
  std::optional<std::vector<std::string>> datapoint{};

  static cfgmap::FieldList<MetricFilters> Fields() {
    return {cfgmap::Field("include", &MetricFilters::include).Doc("Keep only the metrics that match (old form)."),
            cfgmap::Field("exclude", &MetricFilters::exclude).Doc("Drop the metrics that match (old form)."),
            cfgmap::Field("regexp", &MetricFilters::regexp).Doc("Options of regexp matching (old form)."),
            cfgmap::Field("resource", &MetricFilters::resource)
                .Doc("Conditions on the resource: its metrics are dropped when one is true."),
            cfgmap::Field("metric", &MetricFilters::metric)
                .Doc("Conditions on each metric: it is dropped when one is true."),
            cfgmap::Field("datapoint", &MetricFilters::datapoint)
                .Doc("Conditions on each data point: it is dropped when one is true.")};
  }
};

struct LogFilters {
  std::optional<LogMatchProperties> include{};
  std::optional<LogMatchProperties> exclude{};
  std::optional<std::vector<std::string>> resource{};
  std::optional<std::vector<std::string>> log_record{};

  static cfgmap::FieldList<LogFilters> Fields() {
    return {cfgmap::Field("include", &LogFilters::include).Doc("Keep only the records that match (old form)."),
            cfgmap::Field("exclude", &LogFilters::exclude).Doc("Drop the records that match (old form)."),
            cfgmap::Field("resource", &LogFilters::resource)
                .Doc("Conditions on the resource: its records are dropped when one is true."),
            cfgmap::Field("log_record", &LogFilters::log_record)
                .Doc("Conditions on each log record: it is dropped when one is true.")};
  }
};

struct TraceFilters {
  std::optional<std::vector<std::string>> resource{};
  std::optional<std::vector<std::string>> span{};
  std::optional<std::vector<std::string>> spanevent{};

  static cfgmap::FieldList<TraceFilters> Fields() {
    return {cfgmap::Field("resource", &TraceFilters::resource)
                .Doc("Conditions on the resource: its spans are dropped when one is true."),
            cfgmap::Field("span", &TraceFilters::span).Doc("Conditions on each span: it is dropped when one is true."),
            cfgmap::Field("spanevent", &TraceFilters::spanevent)
                .Doc("Conditions on each span event: it is dropped when one is true.")};
  }
};

struct ProfileFilters {
  std::optional<std::vector<std::string>> resource{};
  std::optional<std::vector<std::string>> profile{};

  static cfgmap::FieldList<ProfileFilters> Fields() {
    return {cfgmap::Field("resource", &ProfileFilters::resource)
                .Doc("Conditions on the resource: its profiles are dropped when one is true."),
            cfgmap::Field("profile", &ProfileFilters::profile)
                .Doc("Conditions on each profile: it is dropped when one is true.")};
  }
};

struct Config {
  ErrorModeSetting error_mode{};
  filterconfig::MatchConfig spans{};
  MetricFilters metrics{};
  LogFilters logs{};
  TraceFilters traces{};
  ProfileFilters profiles{};
  std::optional<std::vector<ContextConditions>> metric_conditions{};
  std::optional<std::vector<ContextConditions>> log_conditions{};
  std::optional<std::vector<ContextConditions>> trace_conditions{};
  std::optional<std::vector<ContextConditions>> profile_conditions{};
  // Not a key: the factory's tables (the standard ones when null).
  std::shared_ptr<const FunctionTables> functions{};
  // Not a key: the condition lists written as plain texts (one group after
  // decoding), so that an error can name the place the user wrote.
  std::vector<std::string> plain_condition_lists{};

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field("error_mode", &Config::error_mode)
                .Doc("What a failing condition does: propagate (fail the batch), ignore (log it) or silent.")
                .OneOf({"propagate", "ignore", "silent"}),
            cfgmap::Field("spans", &Config::spans).Doc("Old-form matching of spans (include, exclude)."),
            cfgmap::Field("metrics", &Config::metrics).Doc("Conditions that drop metrics."),
            cfgmap::Field("logs", &Config::logs).Doc("Conditions that drop logs."),
            cfgmap::Field("traces", &Config::traces).Doc("Conditions that drop spans and span events."),
            cfgmap::Field("profiles", &Config::profiles).Doc("Conditions that drop profiles."),
            cfgmap::Field("metric_conditions,omitempty", &Config::metric_conditions)
                .Doc("Groups of metric conditions, each with its context."),
            cfgmap::Field("log_conditions,omitempty", &Config::log_conditions)
                .Doc("Groups of log conditions, each with its context."),
            cfgmap::Field("trace_conditions,omitempty", &Config::trace_conditions)
                .Doc("Groups of trace conditions, each with its context."),
            cfgmap::Field("profile_conditions,omitempty", &Config::profile_conditions)
                .Doc("Groups of profile conditions, each with its context.")};
  }
  Error Unmarshal(cfgmap::Conf& conf);
  Error Validate() const;
};

}  // namespace quarnel::filterprocessor
