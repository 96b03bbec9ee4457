// The data point context: statements run on one data point of any kind,
// with its metric, scope entry and resource entry in reach.
//
//   auto tc = tsldatapoint::NewTransformContext(rm, sm, metric, point);
//
// Paths: datapoint (the point's own, also without the prefix), metric,
// resource, scope (also instrumentation_scope), tessark, cache. Enum
// symbols: FLAG_NONE, FLAG_NO_RECORDED_VALUE and the metric context's.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tdata/tmetric/metrics.h"
#include "tsl/contexts/internal/ctxcommon/ctxcommon.h"
#include "tsl/contexts/internal/ctxcommon/record.h"
#include "tsl/contexts/internal/ctxdatapoint/datapoint.h"
#include "tsl/contexts/internal/ctxmetric/record.h"
#include "tsl/contexts/internal/logging/encoder.h"
#include "tsl/instantiate.h"

namespace quarnel::tsl::tsldatapoint {

inline constexpr std::string_view kContextName = "datapoint";

// The metric items, the cache and their getters come from MetricRecord.
class TransformContext : public ctxmetric::MetricRecord {
 public:
  static constexpr std::string_view kTypeName = "tsldatapoint.TransformContext";

  const ctxdatapoint::DataPoint& GetDataPoint() const { return point_; }

  // "resource", "scope", "metric", "datapoint" (empty for no point of a
  // supported kind), "cache".
  Error MarshalLogObject(logging::ObjectEncoder& enc) const;

 private:
  friend ctxcommon::Handle<TransformContext>;
  friend ctxcommon::Handle<TransformContext> NewTransformContext(tmetric::ResourceMetrics, tmetric::ScopeMetrics,
                                                                 tmetric::Metric, ctxdatapoint::DataPoint,
                                                                 std::initializer_list<ctxcommon::CacheOption>);
  void Reset();

  ctxdatapoint::DataPoint point_;
};

using Record = ctxcommon::Handle<TransformContext>;
using ctxcommon::WithCache;

Record NewTransformContext(tmetric::ResourceMetrics rm, tmetric::ScopeMetrics sm, tmetric::Metric metric,
                           ctxdatapoint::DataPoint point, std::initializer_list<ctxcommon::CacheOption> opts = {});

// datapoint, resource, instrumentation_scope, scope, metric, tessark.
ParserOptions EnablePathContextNames();

Result<Parser<TransformContext>> NewParser(FactoryMap<TransformContext> functions,
                                           const component::TelemetrySettings& settings,
                                           const ParserOptions& opts = {});

// FLAG_NONE, FLAG_NO_RECORDED_VALUE and the metric symbols; "enum symbol
// not provided", "enum symbol, <symbol>, not found".
Result<int64_t> ParseEnum(const std::string* symbol);

using ctxcommon::NewConditionSequence;
using ctxcommon::NewStatementSequence;
using ctxcommon::SequenceOptions;

}  // namespace quarnel::tsl::tsldatapoint

// The statement language for this context is compiled once, in tsldatapoint.cc.
QUARNEL_TSL_EXTERN_CONTEXT(quarnel::tsl::tsldatapoint::TransformContext);
