// The statement group record of the transform processor's configuration and
// the names of the contexts a group may run in.
//
//   log_statements:
//     - context: log
//       conditions: ['severity_number < SEVERITY_NUMBER_WARN']
//       statements: ['set(attributes["level"], "low")']
//       error_mode: propagate
//       shared_cache: true
//
// A context name decodes case-insensitively and is kept lower-cased; any
// name but the nine below fails with "unknown context %v".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cfgmap/codec.h"
#include "tsl/collection.h"

namespace quarnel::transformprocessor::common {

inline constexpr std::string_view kResource = "resource";
inline constexpr std::string_view kScope = "scope";
inline constexpr std::string_view kMetric = "metric";
inline constexpr std::string_view kDataPoint = "datapoint";
inline constexpr std::string_view kExemplar = "exemplar";
inline constexpr std::string_view kLog = "log";
inline constexpr std::string_view kSpan = "span";
inline constexpr std::string_view kSpanEvent = "spanevent";
inline constexpr std::string_view kProfile = "profile";

struct ContextID {
  std::string value{};
  Error UnmarshalText(std::string_view text);
  std::string MarshalText() const { return value; }
  bool operator==(const ContextID&) const = default;
};

// An error mode as configured: empty until set; decoded with the statement
// language's rules ("unknown error mode %v").
struct ErrorModeSetting {
  std::string value{};
  Error UnmarshalText(std::string_view text);
  std::string MarshalText() const { return value; }
  bool empty() const { return value.empty(); }
  bool IsZero() const { return value.empty(); }  // left out of a group when empty: "" is refused on reading
};

struct ContextStatements final : tsl::StatementsGetter {
  ContextID context{};
  std::vector<std::string> conditions{};
  std::vector<std::string> statements{};
  ErrorModeSetting error_mode{};
  bool shared_cache = false;

  static cfgmap::FieldList<ContextStatements> Fields() {
    return {cfgmap::Field("context", &ContextStatements::context)
                .Doc("Context the statements run in; empty infers it from their paths, and is required unless each "
                     "path names one (log.body)."),
            cfgmap::Field("conditions", &ContextStatements::conditions)
                .Doc("Conditions of the group; its statements run on an item only when one is true."),
            cfgmap::Field("statements", &ContextStatements::statements)
                .Doc("Statements, run in order on every item of the context."),
            cfgmap::Field("error_mode,omitempty", &ContextStatements::error_mode)
                .Doc("Error mode of this group; empty takes the processor's."),
            cfgmap::Field("shared_cache", &ContextStatements::shared_cache)
                .Doc("Share the cache map between the group's statements and the next groups.")};
  }
  std::vector<std::string> GetStatements() const override { return statements; }
};

// The group a parser collection hands back to a statement converter; any
// other kind fails with "invalid context statements type, expected:
// common.ContextStatements, got: %T".
Result<const ContextStatements*> ToContextStatements(const tsl::StatementsGetter& g);

}  // namespace quarnel::transformprocessor::common
