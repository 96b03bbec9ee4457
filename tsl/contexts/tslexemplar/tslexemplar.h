// The exemplar context: statements run on one exemplar, with its data
// point, metric, scope entry and resource entry in reach.
//
//   auto tc = tslexemplar::NewTransformContext(rm, sm, metric, point, exemplar);
//
// Paths: exemplar (the exemplar's own, also without the prefix), datapoint,
// metric, resource, scope (also instrumentation_scope), tessark, cache. No
// enum symbols.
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

namespace quarnel::tsl::tslexemplar {

inline constexpr std::string_view kContextName = "exemplar";

// The metric items, the cache and their getters come from MetricRecord.
class TransformContext : public ctxmetric::MetricRecord {
 public:
  static constexpr std::string_view kTypeName = "tslexemplar.TransformContext";

  const ctxdatapoint::DataPoint& GetDataPoint() const { return point_; }
  tmetric::Exemplar GetExemplar() const { return exemplar_; }

  // "resource", "scope", "metric", "datapoint" (empty for no point of a
  // supported kind), "exemplar", "cache".
  Error MarshalLogObject(logging::ObjectEncoder& enc) const;

 private:
  friend ctxcommon::Handle<TransformContext>;
  friend ctxcommon::Handle<TransformContext> NewTransformContext(tmetric::ResourceMetrics, tmetric::ScopeMetrics,
                                                                 tmetric::Metric, ctxdatapoint::DataPoint,
                                                                 tmetric::Exemplar,
                                                                 std::initializer_list<ctxcommon::CacheOption>);
  void Reset();

  ctxdatapoint::DataPoint point_;
  tmetric::Exemplar exemplar_;
};

using Record = ctxcommon::Handle<TransformContext>;
using ctxcommon::WithCache;

Record NewTransformContext(tmetric::ResourceMetrics rm, tmetric::ScopeMetrics sm, tmetric::Metric metric,
                           ctxdatapoint::DataPoint point, tmetric::Exemplar exemplar,
                           std::initializer_list<ctxcommon::CacheOption> opts = {});

// exemplar, datapoint, resource, instrumentation_scope, scope, metric, tessark.
ParserOptions EnablePathContextNames();

Result<Parser<TransformContext>> NewParser(FactoryMap<TransformContext> functions,
                                           const component::TelemetrySettings& settings,
                                           const ParserOptions& opts = {});

// "exemplar context does not support enums", for every symbol.
Result<int64_t> ParseEnum(const std::string* symbol);

using ctxcommon::NewConditionSequence;
using ctxcommon::NewStatementSequence;
using ctxcommon::SequenceOptions;

}  // namespace quarnel::tsl::tslexemplar

// The statement language for this context is compiled once, in tslexemplar.cc.
QUARNEL_TSL_EXTERN_CONTEXT(quarnel::tsl::tslexemplar::TransformContext);
