// The metric context: statements run on one metric of a batch, with its
// scope entry and resource entry in reach.
//
//   auto tc = tslmetric::NewTransformContext(rm, sm, metric);
//
// Paths: metric (name, description, unit, type, aggregation_temporality,
// is_monotonic, data_points, metadata), resource, scope (also
// instrumentation_scope), tessark, cache. Enum symbols: the temporalities
// and metric data types.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tdata/tmetric/metrics.h"
#include "tsl/contexts/internal/ctxcommon/ctxcommon.h"
#include "tsl/contexts/internal/ctxcommon/record.h"
#include "tsl/contexts/internal/ctxmetric/record.h"
#include "tsl/contexts/internal/logging/encoder.h"
#include "tsl/instantiate.h"

namespace quarnel::tsl::tslmetric {

inline constexpr std::string_view kContextName = "metric";

// The metric items, the cache and their getters come from MetricRecord.
class TransformContext : public ctxmetric::MetricRecord {
 public:
  static constexpr std::string_view kTypeName = "tslmetric.TransformContext";

  // "resource", "scope", "metric", "cache".
  Error MarshalLogObject(logging::ObjectEncoder& enc) const;

 private:
  friend ctxcommon::Handle<TransformContext>;
  friend ctxcommon::Handle<TransformContext> NewTransformContext(tmetric::ResourceMetrics, tmetric::ScopeMetrics,
                                                                 tmetric::Metric,
                                                                 std::initializer_list<ctxcommon::CacheOption>);
  void Reset();
};

using Record = ctxcommon::Handle<TransformContext>;
using ctxcommon::WithCache;

Record NewTransformContext(tmetric::ResourceMetrics rm, tmetric::ScopeMetrics sm, tmetric::Metric metric,
                           std::initializer_list<ctxcommon::CacheOption> opts = {});

// metric, instrumentation_scope, scope, resource, tessark.
ParserOptions EnablePathContextNames();

Result<Parser<TransformContext>> NewParser(FactoryMap<TransformContext> functions,
                                           const component::TelemetrySettings& settings,
                                           const ParserOptions& opts = {});

// The temporalities and metric data types; "enum symbol not provided",
// "enum symbol, <symbol>, not found".
Result<int64_t> ParseEnum(const std::string* symbol);

using ctxcommon::NewConditionSequence;
using ctxcommon::NewStatementSequence;
using ctxcommon::SequenceOptions;

}  // namespace quarnel::tsl::tslmetric

// The statement language for this context is compiled once, in tslmetric.cc.
QUARNEL_TSL_EXTERN_CONTEXT(quarnel::tsl::tslmetric::TransformContext);
