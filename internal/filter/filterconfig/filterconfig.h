// The legacy include/exclude property records that select spans, log
// records and metrics by names, kinds, attribute values and scopes, their
// per-signal validation, and the metric form of generic properties.
//
//   processors:
//     attributes:
//       include:
//         match_type: regexp
//         span_names: ["^health"]
//         attributes: [{key: http.status_code, value: 200}, {key: retry}]
//         libraries: [{name: net/http, version: "1.2"}]
//
// An empty list and an absent list are the same everywhere. Validation
// returns the first failing check's error and changes nothing:
//   spans:   "log_bodies should not be specified for trace spans" (likewise
//            log_severity_texts, log_severity_number, metric_names, in that
//            order); none of services, span_names, attributes, libraries,
//            resources, span_kinds: "at least one of \"attributes\",
//            \"libraries\",  or \"resources\" field must be specified"; under
//            match_type strict every span kind must be a standard one:
//            "span_kinds string must match one of the standard span kinds
//            when match_type=strict: [SPAN_KIND_CLIENT SPAN_KIND_CONSUMER
//            SPAN_KIND_INTERNAL SPAN_KIND_PRODUCER SPAN_KIND_SERVER]";
//   logs:    "services, span_names, span_kinds and metric_names are not valid
//            for log records"; nothing to match on: "at least one of
//            \"attributes\", \"libraries\", \"span_kinds\", \"resources\",
//            \"log_bodies\", \"log_severity_texts\" or
//            \"log_severity_number\" field must be specified";
//   metrics: a span or log field: "\"span_names\", \"span_kinds\",
//            \"log_bodies\", \"log_severity_texts\", \"log_severity_number\",
//            \"services\", \"attributes\" and \"libraries\" are not valid for
//            metrics"; neither metric_names nor resources: "at least one of
//            \"metric_names\" or \"resources\" field must be specified".
// (Inside the texts \" is a double quote.)
//
// The header stays light: the configuration codec is only declared here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/plain.h"
#include "internal/filter/filterset/filterset.h"

namespace quarnel::filterconfig {

// One attribute to match: the key and, when set (not null), the value it
// must have; without a value the key must only be present.
struct Attribute {
  std::string key{};
  Plain value{};

  static std::vector<cfgmap::FieldDesc<Attribute>> Fields();
};

// An instrumentation scope to match: its name, and its version when set
// (absent: any version, which differs from the empty text).
struct InstrumentationLibrary {
  std::string name{};
  std::optional<std::string> version{};

  static std::vector<cfgmap::FieldDesc<InstrumentationLibrary>> Fields();
};

// Log records of at least `min` match; those of unspecified severity (0)
// only with match_undefined.
struct LogSeverityNumberMatchProperties {
  int32_t min = 0;
  bool match_undefined = false;

  static std::vector<cfgmap::FieldDesc<LogSeverityNumberMatchProperties>> Fields();
};

struct MatchProperties {
  filterset::Config config{};           // match_type and regexp, squashed: how every text and attribute value matches
  std::vector<std::string> services{};  // resource attribute service.name; spans only
  std::vector<std::string> span_names{};
  std::vector<std::string> log_bodies{};
  std::vector<std::string> log_severity_texts{};
  std::optional<LogSeverityNumberMatchProperties> log_severity_number{};
  std::vector<std::string> metric_names{};
  std::vector<Attribute> attributes{};  // of the span or log record
  std::vector<Attribute> resources{};
  std::vector<InstrumentationLibrary> libraries{};
  std::vector<std::string> span_kinds{};  // SPAN_KIND_SERVER ...; spans only

  static std::vector<cfgmap::FieldDesc<MatchProperties>> Fields();

  Error ValidateForSpans() const;
  Error ValidateForLogs() const;
  Error ValidateForMetrics() const;
};

struct MatchConfig {
  std::optional<MatchProperties> include{};
  std::optional<MatchProperties> exclude{};

  static std::vector<cfgmap::FieldDesc<MatchConfig>> Fields();
};

// "strict", "regexp" or "expr".
inline constexpr std::string_view kMetricExpr = "expr";

struct MetricMatchProperties {
  std::string match_type{};
  std::optional<filterset::regexp::Config> regexp{};
  std::vector<std::string> metric_names{};
  std::vector<std::string> expressions{};  // with match_type expr
  std::vector<Attribute> resource_attributes{};

  static std::vector<cfgmap::FieldDesc<MetricMatchProperties>> Fields();
};

// Absent in, absent out; otherwise the ValidateForMetrics checks, then the
// metric form: the same match_type text, regexp settings and metric names,
// the resources as resource_attributes, no expressions.
Result<std::optional<MetricMatchProperties>> CreateMetricMatchPropertiesFromDefault(
    const std::optional<MatchProperties>& props);

}  // namespace quarnel::filterconfig
