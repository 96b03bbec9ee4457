#include "tsl/contexts/tslspan/tslspan.h"

#include "tsl/contexts/internal/ctxcommon/accessors.h"
#include "tsl/contexts/internal/ctxresource/ctxresource.h"
#include "tsl/contexts/internal/ctxscope/ctxscope.h"
#include "tsl/contexts/internal/ctxspan/ctxspan.h"
#include "tsl/contexts/internal/ctxtessark/ctxtessark.h"
#include "tsl/contexts/internal/logging/logging.h"

namespace quarnel::tsl::tslspan {

namespace {

using K = TransformContext;

ctxcommon::Pool<K>& RecordPool() {
  static ctxcommon::Pool<K> pool;
  return pool;
}

tcommon::Map GetCache(K* t) { return t->GetCache(); }

}  // namespace

void TransformContext::Reset() {
  resource_spans_ = ttrace::ResourceSpans();
  scope_spans_ = ttrace::ScopeSpans();
  span_ = ttrace::Span();
  cache_.Reset();
}

Error TransformContext::MarshalLogObject(logging::ObjectEncoder& enc) const {
  std::vector<Error> errs;
  errs.push_back(enc.AddObject("resource", logging::Resource(GetResource())));
  errs.push_back(enc.AddObject("scope", logging::InstrumentationScope(GetInstrumentationScope())));
  errs.push_back(enc.AddObject("span", logging::Span(span_)));
  errs.push_back(enc.AddObject("cache", logging::Map(GetCache())));
  return logging::JoinErrors(errs);
}

Record NewTransformContext(ttrace::ResourceSpans resource_spans, ttrace::ScopeSpans scope_spans, ttrace::Span span,
                           std::initializer_list<ctxcommon::CacheOption> opts) {
  Record r(RecordPool().Get(), &RecordPool());
  r->resource_spans_ = resource_spans;
  r->scope_spans_ = scope_spans;
  r->span_ = span;
  for (const auto& o : opts) r->cache_.Apply(o);
  return r;
}

ParserOption<K> EnablePathContextNames() {
  return WithPathContextNames<K>({"span", "resource", "instrumentation_scope", "scope", "tessark"});
}

Result<int64_t> ParseEnum(const std::string* symbol) { return ctxspan::ParseEnum(symbol); }

Result<Parser<K>> NewParser(FactoryMap<K> functions, const component::TelemetrySettings& settings,
                            std::vector<ParserOption<K>> opts) {
  ctxcommon::PathMap<K> paths{
      {"span", ctxspan::PathGetSetter<K>},       {"resource", ctxresource::PathGetSetter<K>},
      {"scope", ctxscope::PathGetSetter<K>},     {"instrumentation_scope", ctxscope::PathGetSetter<K>},
      {"tessark", ctxtessark::PathGetSetter<K>},
  };
  return ctxcommon::NewParser<K>(
      std::move(functions), settings,
      ctxcommon::NewPathExpressionParser<K>(std::string(kContextName), std::string(ctxspan::kDocs), GetCache,
                                            std::move(paths)),
      ParseEnum, std::move(opts));
}

}  // namespace quarnel::tsl::tslspan
