// Parsing a filter processor configuration's conditions: the per-signal
// parser collections of its condition groups, and the per-context lists as
// boolean expressions. Used by validation and by processor creation.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "processor/filterprocessor/config.h"
#include "processor/filterprocessor/functions.h"

namespace quarnel::filterprocessor {

// The configuration's tables, or the standard ones for a record without.
const FunctionTables& TablesOf(const Config& c);

// Each with the signal's record contexts, the configuration's error mode,
// then resource and scope (the scope with its standard table).
Result<condition::TraceParserCollection> NewTraceParserCollection(const Config& c,
                                                                  const component::TelemetrySettings& set);
Result<condition::MetricParserCollection> NewMetricParserCollection(const Config& c,
                                                                    const component::TelemetrySettings& set);
Result<condition::LogParserCollection> NewLogParserCollection(const Config& c, const component::TelemetrySettings& set);
Result<condition::ProfileParserCollection> NewProfileParserCollection(const Config& c,
                                                                      const component::TelemetrySettings& set);

// Every group of every signal parsed, traces, metrics, logs, profiles; a
// collection that cannot be built ends it, parse errors are joined.
Error ParseConditionGroups(const Config& c);

// Every set per-context list parsed with the error mode "propagate"; the
// errors joined.
Error ParseContextLists(const Config& c);

// One list, when set, built with its context's builder into *out; the
// builder's error unchanged.
template <class K, class Builder>
Error BuildList(Builder builder, const std::optional<std::vector<std::string>>& list,
                const tsl::FactoryMap<K>& functions, const tsl::ErrorMode& mode,
                const component::TelemetrySettings& set, filter::expr::BoolExprPtr<K>* out) {
  if (!list) return {};
  Result<filter::expr::BoolExprPtr<K>> e = builder(*list, functions, mode, set, {});
  if (!e.ok()) return e.error();
  *out = std::move(e).value();
  return {};
}

}  // namespace quarnel::filterprocessor
