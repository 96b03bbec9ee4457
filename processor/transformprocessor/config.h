// The transform processor's configuration record.
//
//   processors:
//     transform:
//       error_mode: ignore
//       log_statements:
//         - 'set(log.attributes["env"], "prod")'       # Basic: plain statements
//       trace_statements:
//         - context: span                               # Advanced: groups
//           conditions: ['kind == SPAN_KIND_SERVER']
//           statements: ['set(name, "server")']
//
// `max_value_size` bounds every value a statement makes (see the field).
//
// Decoding (Unmarshal) rewrites every statements key that is set: plain
// statement texts become one group holding them, appended after the groups
// of the list. Errors: "invalid %s type, expected: array, got: %s" (the key,
// the value's type), "invalid %s item: empty statement list items are not
// supported", "configuring multiple configuration styles is not supported,
// please use only Basic configuration or only Advanced configuration" for a
// group after a plain text; unknown keys, contexts ("unknown context %v") and
// error modes fail as the record's fields decode.
//
// Validate parses every group of every signal with the function maps the
// record carries (those of the factory that made its default) and joins all
// failures with "; "; flatten_data needs the gate transform.flatten.logs:
// "'flatten_data' requires the 'transform.flatten.logs' feature gate to be
// enabled".
#pragma once

#include <memory>
#include <vector>

#include "processor/transformprocessor/internal/common/config.h"
#include "processor/transformprocessor/internal/common/functions.h"
#include "tsl/value_limit.h"

namespace quarnel::transformprocessor {

// The seven signal-context maps, shared read-only by a factory, its default
// configurations and the processors it creates.
struct FunctionMaps {
  std::shared_ptr<const tsl::FactoryMap<DataPointK>> data_point;
  std::shared_ptr<const tsl::FactoryMap<ExemplarK>> exemplar;
  std::shared_ptr<const tsl::FactoryMap<LogK>> log;
  std::shared_ptr<const tsl::FactoryMap<MetricK>> metric;
  std::shared_ptr<const tsl::FactoryMap<SpanEventK>> span_event;
  std::shared_ptr<const tsl::FactoryMap<SpanK>> span;
  std::shared_ptr<const tsl::FactoryMap<ProfileK>> profile;
};

// The default maps of every context (functions.h), in the order above.
FunctionMaps DefaultFunctionMaps();

struct Config {
  common::ErrorModeSetting error_mode{"ignore"};
  std::vector<common::ContextStatements> trace_statements{};
  std::vector<common::ContextStatements> metric_statements{};
  std::vector<common::ContextStatements> log_statements{};
  std::vector<common::ContextStatements> profile_statements{};
  bool flatten_data = false;
  // Key `max_value_size`: the largest value, in bytes, that a statement may
  // make (a text or bytes by its length; a map or list in total, 8 bytes
  // more per entry). A statement that would make a larger one fails with
  // "value of N bytes exceeds the limit of M bytes set by max_value_size",
  // handled by its error_mode. Default 64 MiB; must be positive.
  int64_t max_value_size = tsl::kDefaultMaxValueSize;
  FunctionMaps functions{};  // no key reaches these

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field("error_mode", &Config::error_mode)
                .Doc("What a failing statement does: propagate (fail the batch), ignore (log it) or silent.")
                .OneOf({"propagate", "ignore", "silent"}),
            cfgmap::Field("trace_statements", &Config::trace_statements).Doc("Statement groups run on traces."),
            cfgmap::Field("metric_statements", &Config::metric_statements).Doc("Statement groups run on metrics."),
            cfgmap::Field("log_statements", &Config::log_statements).Doc("Statement groups run on logs."),
            cfgmap::Field("profile_statements", &Config::profile_statements).Doc("Statement groups run on profiles."),
            cfgmap::Field("flatten_data", &Config::flatten_data)
                .Doc("Give each log record its own resource and scope while the statements run."),
            cfgmap::Field("max_value_size", &Config::max_value_size)
                .Doc("Largest text a statement may write, in bytes; 0 is no limit.")};
  }
  Error Unmarshal(cfgmap::Conf& conf);
  Error Validate() const;
};

}  // namespace quarnel::transformprocessor
