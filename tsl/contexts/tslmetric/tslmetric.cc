/*
 * Supplies the metric context of the statement language: a record of one metric with its scope and
 * resource entries, and the parser that binds paths to it. NewTransformContext draws a record from
 * a shared pool and fills it, while NewParser hands the path parser one accessor factory per
 * context name. Statements parsed there later run against such records.
 */
#include "tsl/contexts/tslmetric/tslmetric.h"

#include "tsl/contexts/internal/ctxmetric/ctxmetric.h"
#include "tsl/contexts/internal/ctxmetric/enums.h"
#include "tsl/contexts/internal/ctxresource/ctxresource.h"
#include "tsl/contexts/internal/ctxscope/ctxscope.h"
#include "tsl/contexts/internal/ctxtessark/ctxtessark.h"
#include "tsl/contexts/internal/logging/logging.h"

namespace quarnel::tsl::tslmetric {

namespace {

using K = TransformContext;
constexpr std::string_view kDocs = "docs/components/statements.md#context-metric";

// A function-local static is built on first use, so records can be requested during static
// initialisation, and concurrent first calls are safe.
ctxcommon::Pool<K>& RecordPool() {
  static ctxcommon::Pool<K> pool;
  return pool;
}

tcommon::Map GetCache(K* t) { return t->GetCache(); }

}  // namespace

void TransformContext::Reset() { ResetItems(); }

// This context has nothing to add to the shared rendering, so its callback leaves the error list
// untouched.
Error TransformContext::MarshalLogObject(logging::ObjectEncoder& enc) const {
  return MarshalMetric(enc, [](std::vector<Error>&) {});
}

Record NewTransformContext(tmetric::ResourceMetrics rm, tmetric::ScopeMetrics sm, tmetric::Metric metric,
                           std::initializer_list<ctxcommon::CacheOption> opts) {
  Record r(RecordPool().Get(), &RecordPool());
  r->SetItems(rm, sm, metric, opts);
  return r;
}

ParserOptions EnablePathContextNames() {
  return {.path_context_names = {"metric", "instrumentation_scope", "scope", "resource", "tessark"}};
}

Result<int64_t> ParseEnum(const std::string* symbol) { return ctxmetric::ParseEnum(symbol); }

Result<Parser<K>> NewParser(FactoryMap<K> functions, const component::TelemetrySettings& settings,
                            const ParserOptions& opts) {
  // Both scope names map to one accessor factory, which makes them aliases.
  ctxcommon::PathMap<K> paths{
      {"resource", ctxresource::PathGetSetter<K>},
      {"scope", ctxscope::PathGetSetter<K>},
      {"instrumentation_scope", ctxscope::PathGetSetter<K>},
      {"metric", ctxmetric::PathGetSetter<K>},
      {"tessark", ctxtessark::PathGetSetter<K>},
  };
  return ctxcommon::NewParser<K>(
      std::move(functions), settings,
      ctxcommon::NewPathExpressionParser<K>(std::string(kContextName), std::string(kDocs), GetCache, std::move(paths)),
      ParseEnum, opts);
}

}  // namespace quarnel::tsl::tslmetric

QUARNEL_TSL_INSTANTIATE_CONTEXT(quarnel::tsl::tslmetric::TransformContext);
