#include "tsl/contexts/tsldatapoint/tsldatapoint.h"

#include "tsl/contexts/internal/ctxdatapoint/ctxdatapoint.h"
#include "tsl/contexts/internal/ctxdatapoint/enums.h"
#include "tsl/contexts/internal/ctxmetric/ctxmetric.h"
#include "tsl/contexts/internal/ctxresource/ctxresource.h"
#include "tsl/contexts/internal/ctxscope/ctxscope.h"
#include "tsl/contexts/internal/ctxtessark/ctxtessark.h"
#include "tsl/contexts/internal/logging/logging.h"

namespace quarnel::tsl::tsldatapoint {

namespace {

using K = TransformContext;
constexpr std::string_view kDocs = "docs/components/statements.md#context-datapoint";

ctxcommon::Pool<K>& RecordPool() {
  static ctxcommon::Pool<K> pool;
  return pool;
}

tcommon::Map GetCache(K* t) { return t->GetCache(); }

}  // namespace

void TransformContext::Reset() {
  ResetItems();
  point_ = ctxdatapoint::DataPoint();
}

Error TransformContext::MarshalLogObject(logging::ObjectEncoder& enc) const {
  return MarshalMetric(enc, [&](std::vector<Error>& errs) { errs.push_back(RenderDataPoint(enc, point_)); });
}

Record NewTransformContext(tmetric::ResourceMetrics rm, tmetric::ScopeMetrics sm, tmetric::Metric metric,
                           ctxdatapoint::DataPoint point, std::initializer_list<ctxcommon::CacheOption> opts) {
  Record r(RecordPool().Get(), &RecordPool());
  r->SetItems(rm, sm, metric, opts);
  r->point_ = point;
  return r;
}

ParserOptions EnablePathContextNames() {
  return {.path_context_names = {"datapoint", "resource", "instrumentation_scope", "scope", "metric", "tessark"}};
}

Result<int64_t> ParseEnum(const std::string* symbol) { return ctxdatapoint::ParseEnum(symbol); }

Result<Parser<K>> NewParser(FactoryMap<K> functions, const component::TelemetrySettings& settings,
                            const ParserOptions& opts) {
  ctxcommon::PathMap<K> paths{
      {"resource", ctxresource::PathGetSetter<K>},           {"scope", ctxscope::PathGetSetter<K>},
      {"instrumentation_scope", ctxscope::PathGetSetter<K>}, {"metric", ctxmetric::PathGetSetter<K>},
      {"datapoint", ctxdatapoint::PathGetSetter<K>},         {"tessark", ctxtessark::PathGetSetter<K>},
  };
  return ctxcommon::NewParser<K>(
      std::move(functions), settings,
      ctxcommon::NewPathExpressionParser<K>(std::string(kContextName), std::string(kDocs), GetCache, std::move(paths)),
      ParseEnum, opts);
}

}  // namespace quarnel::tsl::tsldatapoint

QUARNEL_TSL_INSTANTIATE_CONTEXT(quarnel::tsl::tsldatapoint::TransformContext);
