/*
 * Supplies the pooled record for span statements and the parser that compiles them. The base class
 * holds the resource and scope entries with the cache, and this class adds the span, so filling,
 * resetting and logging are each split between the two. NewParser maps each context name to its
 * accessors and takes enum symbols from the span tables.
 */
#include "tsl/contexts/tslspan/tslspan.h"

#include "tsl/contexts/internal/ctxcommon/accessors.h"
#include "tsl/contexts/internal/ctxresource/ctxresource.h"
#include "tsl/contexts/internal/ctxscope/ctxscope.h"
#include "tsl/contexts/internal/ctxspan/ctxspan.h"
#include "tsl/contexts/internal/ctxtessark/ctxtessark.h"
#include "tsl/contexts/internal/logging/logging.h"
#include "tsl/contexts/internal/logging/traces.h"

namespace quarnel::tsl::tslspan {

namespace {

using K = TransformContext;

ctxcommon::Pool<K>& RecordPool() {
  static ctxcommon::Pool<K> pool;
  return pool;
}

tcommon::Map GetCache(K* t) { return t->GetCache(); }

}  // namespace

// The base part and the span are cleared separately; leaving either out would let a reused record
// keep hold of data from an earlier batch.
void TransformContext::Reset() {
  ResetEntries();
  span_ = ttrace::Span();
}

Error TransformContext::MarshalLogObject(logging::ObjectEncoder& enc) const {
  // The span goes in through a callback because it belongs between the scope and the cache, which
  // MarshalEntries writes itself. The callback adds its error to the list it is handed.
  return MarshalEntries(enc,
                        [&](std::vector<Error>& errs) { errs.push_back(enc.AddObject("span", logging::Span(span_))); });
}

Record NewTransformContext(ttrace::ResourceSpans resource_spans, ttrace::ScopeSpans scope_spans, ttrace::Span span,
                           std::initializer_list<ctxcommon::CacheOption> opts) {
  Record r(RecordPool().Get(), &RecordPool());
  r->SetEntries(resource_spans, scope_spans, opts);
  r->span_ = span;
  return r;
}

ParserOptions EnablePathContextNames() {
  return {.path_context_names = {"span", "resource", "instrumentation_scope", "scope", "tessark"}};
}

Result<int64_t> ParseEnum(const std::string* symbol) { return ctxspan::ParseEnum(symbol); }

Result<Parser<K>> NewParser(FactoryMap<K> functions, const component::TelemetrySettings& settings,
                            const ParserOptions& opts) {
  ctxcommon::PathMap<K> paths{
      {"span", ctxspan::PathGetSetter<K>},       {"resource", ctxresource::PathGetSetter<K>},
      {"scope", ctxscope::PathGetSetter<K>},     {"instrumentation_scope", ctxscope::PathGetSetter<K>},
      {"tessark", ctxtessark::PathGetSetter<K>},
  };
  return ctxcommon::NewParser<K>(
      std::move(functions), settings,
      ctxcommon::NewPathExpressionParser<K>(std::string(kContextName), std::string(ctxspan::kDocs), GetCache,
                                            std::move(paths)),
      ParseEnum, opts);
}

}  // namespace quarnel::tsl::tslspan

QUARNEL_TSL_INSTANTIATE_CONTEXT(quarnel::tsl::tslspan::TransformContext);
