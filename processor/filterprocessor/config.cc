/*
 * Turns the filter configuration from its written form into one the processor can use, and rejects
 * settings that exclude each other. Unmarshal rewrites plain condition lists into groups through
 * NormaliseGroups, merges them back and only then decodes the fields. Validate works on the
 * decoded record: conflicts and group parse errors end it at once, while the remaining errors are
 * gathered and joined. The severity helpers share one lookup table, used both to check a text and
 * to convert it.
 */
#include "processor/filterprocessor/config.h"

#include <array>
#include <cctype>
#include <map>

#include "cfgmap/conf.h"
#include "processor/filterprocessor/parsing.h"

namespace quarnel::filterprocessor {

namespace {

// "1".."24" and TRACE..FATAL4 for the severity numbers 1 to 24.
const std::map<std::string, int32_t, std::less<>>& SeverityTable() {
  // Built on the first call and shared from then on; initialisation of a local static is
  // thread-safe.
  static const std::map<std::string, int32_t, std::less<>> table = [] {
    std::map<std::string, int32_t, std::less<>> t;
    const std::array<const char*, 6> names = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    int32_t n = 1;
    for (const char* name : names) {
      // n runs on across the names, four numbers to each: INFO is 9, INFO2 is 10 and FATAL4 is 24.
      // The first of each four has no digit, so "INFO1" is not a key.
      for (int i = 1; i <= 4; ++i, ++n) {
        t.emplace(i == 1 ? std::string(name) : std::string(name) + std::to_string(i), n);
        t.emplace(std::to_string(n), n);
      }
    }
    return t;
  }();
  return table;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // std::toupper is undefined for negative values, which a plain char may hold for non-ASCII
  // bytes, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

const char kMixedStyles[] =
    "configuring multiple configuration styles is not supported, please use only Basic configuration or only "
    "Advanced configuration";

// The normalised form of one condition-group list, or none when it stays.
Result<std::optional<cfgmap::Value>> NormaliseGroups(std::string_view key, const cfgmap::Value& raw) {
  if (!raw.IsList()) return Errorf("invalid {} type, expected: array, got: {}", key, raw.TypeName());
  const cfgmap::Value::List& list = raw.list();
  // Nothing to rewrite: the key keeps its empty list, which still counts as set.
  if (list.empty()) return std::optional<cfgmap::Value>();
  cfgmap::Value::List texts;
  bool advanced = false;
  for (const cfgmap::Value& e : list) {
    if (e.IsNull()) return Error::New("condition cannot be empty");
    if (e.IsScalar()) {
      texts.push_back(e);
    } else {
      advanced = true;
    }
    // Tested after every element, so the mix is found in either order, text then map or map then
    // text. The first problem in the list wins: a null ahead of the mix is reported as an empty
    // condition instead.
    if (advanced && !texts.empty()) return Error::New(kMixedStyles);
  }
  if (texts.empty()) return std::optional<cfgmap::Value>();
  // For example ["a", "b"] becomes [{conditions: ["a", "b"]}], one group without a context.
  cfgmap::Value::Map group;
  group.emplace("conditions", cfgmap::Value(std::move(texts)));
  return std::optional<cfgmap::Value>(cfgmap::Value(cfgmap::Value::List{cfgmap::Value(std::move(group))}));
}

bool Set(const std::optional<std::vector<std::string>>& l) { return l.has_value(); }

}  // namespace

int32_t SeverityNumber(std::string_view text) {
  const auto& t = SeverityTable();
  auto it = t.find(Upper(text));
  // 0 lies outside the table's 1 to 24, so it can stand for "not found": "info" gives 9, "25"
  // gives 0.
  return it == t.end() ? 0 : it->second;
}

Error ValidateSeverity(std::string_view text) {
  if (text.empty()) return {};
  if (SeverityTable().count(Upper(text)) == 0) {
    return Errorf("'{}' is not a valid severity: {}", text, Error::New("not a valid severity"));
  }
  return {};
}

bool LogMatchProperties::IsEmpty() const {
  return resource_attributes.empty() && record_attributes.empty() && severity_texts.empty() && bodies.empty() &&
         !severity_number;
}

filterconfig::MatchProperties LogMatchProperties::MatchProperties() const {
  filterconfig::MatchProperties p;
  p.config.match_type = match_type;
  p.resources = resource_attributes;
  p.attributes = record_attributes;
  p.log_severity_texts = severity_texts;
  p.log_bodies = bodies;
  // The generic rule gets a severity part only when one was configured. The text is not checked
  // here: an unknown one becomes minimum 0, so Validate has to reject it beforehand.
  if (severity_number) {
    p.log_severity_number = filterconfig::LogSeverityNumberMatchProperties{
        .min = SeverityNumber(severity_number->min), .match_undefined = severity_number->match_undefined};
  }
  return p;
}

Error Config::Unmarshal(cfgmap::Conf& conf) {
  // Rewrites are gathered for all four keys first, so an error in a later key returns before conf
  // is changed.
  cfgmap::Value::Map patch;
  std::vector<std::string> plain;
  for (const char* key : {"trace_conditions", "metric_conditions", "log_conditions", "profile_conditions"}) {
    if (!conf.IsSet(key)) continue;
    Result<std::optional<cfgmap::Value>> n = NormaliseGroups(key, conf.Get(key));
    if (!n.ok()) return n.error();
    // n holds an optional inside a Result: *n asks whether there is a rewritten list, **n is that
    // list. Lists left as they were are not noted as plain.
    if (*n) {
      patch.emplace(key, std::move(**n));
      plain.emplace_back(key);
    }
  }
  if (!patch.empty()) {
    // The merge has to come before the decode, because the fields take lists of groups and not
    // lists of texts.
    if (Error err = conf.Merge(cfgmap::Conf::NewFromStringMap(patch))) return err;
  }
  if (Error err = conf.Unmarshal(this)) return err;
  // Reached only after a successful decode; the assignment also replaces what an earlier call
  // noted.
  plain_condition_lists = std::move(plain);
  return {};
}

Error Config::Validate() const {
  // Condition groups against the per-context lists of their signal.
  if (trace_conditions && (Set(traces.resource) || Set(traces.span) || Set(traces.spanevent))) {
    return Error::New(
        R"(cannot use context inferred trace conditions "trace_conditions" and the settings "traces.resource", "traces.span", "traces.spanevent" at the same time)");
  }
  if (metric_conditions &&
      (Set(metrics.resource) || Set(metrics.metric) || Set(metrics.datapoint) || metrics.include || metrics.exclude)) {
    return Error::New(
        R"(cannot use context inferred metric conditions "metric_conditions" and the settings "metrics.resource", "metrics.metric", "metrics.datapoint", "metrics.include", "metrics.exclude" at the same time)");
  }
  if (log_conditions && (Set(logs.resource) || Set(logs.log_record) || logs.include || logs.exclude)) {
    return Error::New(
        R"(cannot use context inferred log conditions "log_conditions" and the settings "logs.resource", "logs.log_record", "logs.include", "logs.exclude" at the same time)");
  }
  if (profile_conditions && (Set(profiles.resource) || Set(profiles.profile))) {
    return Error::New(
        R"(cannot use context inferred profile conditions "profile_conditions" and the settings "profiles.resource", "profiles.profile" at the same time)");
  }
  // An error in a condition group is returned alone, ahead of the checks below, and is not joined
  // with theirs.
  if (Error err = ParseConditionGroups(*this)) return err;
  // Per-context lists against the legacy rules.
  if ((Set(traces.resource) || Set(traces.span) || Set(traces.spanevent)) && (spans.include || spans.exclude)) {
    return Error::New(
        R"(cannot use "traces.resource", "traces.span", "traces.spanevent" and the span settings "spans.include", "spans.exclude" at the same time)");
  }
  if ((Set(metrics.resource) || Set(metrics.metric) || Set(metrics.datapoint)) &&
      (metrics.include || metrics.exclude)) {
    return Error::New(
        R"(cannot use "metrics.resource", "metrics.metric", "metrics.datapoint" and the settings "metrics.include", "metrics.exclude" at the same time)");
  }
  if ((Set(logs.resource) || Set(logs.log_record)) && (logs.include || logs.exclude)) {
    return Error::New(
        R"(cannot use "logs.resource", "logs.log_record" and the settings "logs.include", "logs.exclude" at the same time)");
  }
  // From here on errors add up, so one run reports a bad condition list together with bad
  // severities in both include and exclude.
  std::vector<Error> errs;
  if (Error err = ParseContextLists(*this)) errs.push_back(std::move(err));
  for (const auto* rule : {&logs.include, &logs.exclude}) {
    // *rule asks whether the include or exclude rule exists; the second test asks whether it has a
    // severity part.
    if (*rule && (*rule)->severity_number) {
      if (Error err = ValidateSeverity((*rule)->severity_number->min)) errs.push_back(std::move(err));
    }
  }
  return Join(errs, "; ");
}

}  // namespace quarnel::filterprocessor
