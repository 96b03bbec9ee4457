// Condition groups of the filter processor and the consumers built from
// them. A group names the context of all its conditions, or leaves each
// condition's context to be inferred from the names its paths begin with
// (the most specific wins: log, datapoint, metric, spanevent, span,
// profile, then scope, then resource). Each signal's collection parses a
// group into one condition sequence per level; the consumer then removes
// from a batch every resource entry, scope entry, record, data point or
// span event for which a condition of its level holds, and the containers
// left empty.
//
//   Result<LogParserCollection> pc = NewLogParserCollection(settings, {
//       .log_functions = log_funcs, .resource_functions = resource_funcs, .error_mode = mode});
//   Result<LogsConsumer> c = pc->ParseContextConditions(group);
//   Error err = c->ConsumeLogs(ctx, logs);   // ErrSkipRemainder() when nothing is left
//
// Every parser requires context names on paths: a group with a context gets
// that name put in front of its unprefixed paths (and the rewrite logged at
// info level, "one or more paths were modified to include their context
// prefix, please rewrite them accordingly"). The scope parser always uses
// the standard scope table.
//
// Consumers are read-only after creation; several tasks may consume
// different batches at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cfgmap/codec.h"
#include "internal/filter/expr/conditions.h"

namespace quarnel::tsl {
template <class R>
class ParserCollection;
}

namespace quarnel::tlog {
class Logs;
}
namespace quarnel::tmetric {
class Metrics;
}
namespace quarnel::ttrace {
class Traces;
}
namespace quarnel::tprofile {
class Profiles;
}

namespace quarnel::filterprocessor::condition {

// An error mode of the statement language: "ignore", "silent" or
// "propagate", decoded case-insensitively ("unknown error mode %v").
struct ErrorModeSetting {
  std::string value{"ignore"};
  Error UnmarshalText(std::string_view text);
  std::string MarshalText() const { return value; }
};

// resource, scope, log, metric, datapoint, span, spanevent or profile,
// decoded case-insensitively and stored in lower case; anything else fails
// with "unknown context %v". Empty: inferred.
struct ContextID {
  std::string value{};
  Error UnmarshalText(std::string_view text);
  std::string MarshalText() const { return value; }
  bool operator==(std::string_view s) const { return value == s; }
};

// One condition group.
struct ContextConditions {
  ContextID context{};
  std::vector<std::string> conditions{};
  std::optional<ErrorModeSetting> error_mode{};

  const std::vector<std::string>& GetConditions() const { return conditions; }

  static cfgmap::FieldList<ContextConditions> Fields() {
    return {cfgmap::Field("context", &ContextConditions::context)
                .Doc("Context the conditions are read in (resource, scope, log, span, metric, datapoint ...)."),
            cfgmap::Field("conditions", &ContextConditions::conditions)
                .Doc("Conditions; an item is dropped when any is true."),
            cfgmap::Field("error_mode", &ContextConditions::error_mode)
                .Doc("Error mode of this group; empty takes the processor's.")};
  }
};

template <class K>
using ExprPtr = filter::expr::BoolExprPtr<K>;
using ResourceK = tsl::tslresource::TransformContext;
using ScopeK = tsl::tslscope::TransformContext;

// Consumers: one expression per level, null when the group has no
// condition for it. Each returns the evaluation errors joined ("; "), or
// ErrSkipRemainder() when the batch has no resource entry left.
class LogsConsumer {
 public:
  Error ConsumeLogs(const Context& ctx, tlog::Logs& logs) const;

  ExprPtr<ResourceK> resource_expr{};
  ExprPtr<ScopeK> scope_expr{};
  ExprPtr<tsl::tsllog::TransformContext> log_expr{};
};

class MetricsConsumer {
 public:
  Error ConsumeMetrics(const Context& ctx, tmetric::Metrics& metrics) const;

  ExprPtr<ResourceK> resource_expr{};
  ExprPtr<ScopeK> scope_expr{};
  ExprPtr<tsl::tslmetric::TransformContext> metric_expr{};
  ExprPtr<tsl::tsldatapoint::TransformContext> data_point_expr{};
};

class TracesConsumer {
 public:
  Error ConsumeTraces(const Context& ctx, ttrace::Traces& traces) const;

  ExprPtr<ResourceK> resource_expr{};
  ExprPtr<ScopeK> scope_expr{};
  ExprPtr<tsl::tslspan::TransformContext> span_expr{};
  ExprPtr<tsl::tslspanevent::TransformContext> span_event_expr{};
};

class ProfilesConsumer {
 public:
  Error ConsumeProfiles(const Context& ctx, tprofile::Profiles& profiles) const;

  ExprPtr<ResourceK> resource_expr{};
  ExprPtr<ScopeK> scope_expr{};
  ExprPtr<tsl::tslprofile::TransformContext> profile_expr{};
};

// The parsed conditions of one group, per level (defined with the signal).
struct ParsedLogConditions;
struct ParsedMetricConditions;
struct ParsedTraceConditions;
struct ParsedProfileConditions;

// One signal's parser collection; built per validation and per creation.
template <class R, class C>
class SignalParserCollection {
 public:
  explicit SignalParserCollection(std::shared_ptr<const tsl::ParserCollection<R>> pc) : pc_(std::move(pc)) {}
  // A group with a context: its conditions parsed in that context. Without:
  // each condition's context inferred, the first error ending the group.
  Result<C> ParseContextConditions(const ContextConditions& group) const;

 private:
  std::shared_ptr<const tsl::ParserCollection<R>> pc_;
};

using LogParserCollection = SignalParserCollection<ParsedLogConditions, LogsConsumer>;
using MetricParserCollection = SignalParserCollection<ParsedMetricConditions, MetricsConsumer>;
using TraceParserCollection = SignalParserCollection<ParsedTraceConditions, TracesConsumer>;
using ProfileParserCollection = SignalParserCollection<ParsedProfileConditions, ProfilesConsumer>;

// What a signal's collection parses with: the function table of each of its
// levels (the scope level always takes the standard scope table) and the
// error mode, as the configuration's `error_mode` gives it.
struct LogCollectionOptions {
  tsl::FactoryMap<tsl::tsllog::TransformContext> log_functions{};
  tsl::FactoryMap<ResourceK> resource_functions{};
  std::string error_mode{};
};
struct MetricCollectionOptions {
  tsl::FactoryMap<tsl::tslmetric::TransformContext> metric_functions{};
  tsl::FactoryMap<tsl::tsldatapoint::TransformContext> data_point_functions{};
  tsl::FactoryMap<ResourceK> resource_functions{};
  std::string error_mode{};
};
struct TraceCollectionOptions {
  tsl::FactoryMap<tsl::tslspan::TransformContext> span_functions{};
  tsl::FactoryMap<tsl::tslspanevent::TransformContext> span_event_functions{};
  tsl::FactoryMap<ResourceK> resource_functions{};
  std::string error_mode{};
};
struct ProfileCollectionOptions {
  tsl::FactoryMap<tsl::tslprofile::TransformContext> profile_functions{};
  tsl::FactoryMap<ResourceK> resource_functions{};
  std::string error_mode{};
};

// Each turns on modified-paths logging, then builds the signal's own
// levels' parsers, sets the error mode and builds the resource and scope
// parsers, in that order; the first failing step's error ends the build.
Result<LogParserCollection> NewLogParserCollection(const component::TelemetrySettings& settings,
                                                   const LogCollectionOptions& opts);
Result<MetricParserCollection> NewMetricParserCollection(const component::TelemetrySettings& settings,
                                                         const MetricCollectionOptions& opts);
Result<TraceParserCollection> NewTraceParserCollection(const component::TelemetrySettings& settings,
                                                       const TraceCollectionOptions& opts);
Result<ProfileParserCollection> NewProfileParserCollection(const component::TelemetrySettings& settings,
                                                           const ProfileCollectionOptions& opts);

}  // namespace quarnel::filterprocessor::condition
