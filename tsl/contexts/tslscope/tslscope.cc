/*
 * Builds the record that scope statements run on and the parser that compiles them.
 * NewTransformContext takes a record from one shared pool, fills it and returns it in a handle
 * that also knows the pool. NewParser joins the path tables for scope, resource and tessark to the
 * cache accessor and to ParseEnum, which refuses every symbol.
 */
#include "tsl/contexts/tslscope/tslscope.h"

#include "tsl/contexts/internal/ctxresource/ctxresource.h"
#include "tsl/contexts/internal/ctxscope/ctxscope.h"
#include "tsl/contexts/internal/ctxtessark/ctxtessark.h"
#include "tsl/contexts/internal/logging/logging.h"

namespace quarnel::tsl::tslscope {

namespace {

using K = TransformContext;
constexpr std::string_view kDocs = "docs/components/statements.md#context-scope";

ctxcommon::Pool<K>& RecordPool() {
  static ctxcommon::Pool<K> pool;
  return pool;
}

tcommon::Map GetCache(K* t) { return t->GetCache(); }

}  // namespace

// Each field goes back to its default value, so that a pooled record does not carry an earlier
// scope, resource or cache into its next use. A field added to the class has to be cleared here
// too.
void TransformContext::Reset() {
  scope_ = tcommon::InstrumentationScope();
  resource_ = tcommon::Resource();
  cache_.Reset();
  scope_schema_url_item_ = ctxcommon::SchemaURLItem();
  resource_schema_url_item_ = ctxcommon::SchemaURLItem();
}

Error TransformContext::MarshalLogObject(logging::ObjectEncoder& enc) const {
  // Errors are gathered rather than returned at the first one, so a resource that fails to encode
  // does not keep the scope and the cache from being written.
  std::vector<Error> errs;
  errs.push_back(enc.AddObject("resource", logging::Resource(resource_)));
  errs.push_back(enc.AddObject("scope", logging::InstrumentationScope(scope_)));
  errs.push_back(enc.AddObject("cache", logging::Map(GetCache())));
  return logging::JoinErrors(errs);
}

Record NewTransformContext(tcommon::InstrumentationScope scope, tcommon::Resource resource,
                           ctxcommon::SchemaURLItem scope_schema_url_item,
                           ctxcommon::SchemaURLItem resource_schema_url_item,
                           std::initializer_list<ctxcommon::CacheOption> opts) {
  Record r(RecordPool().Get(), &RecordPool());
  r->scope_ = scope;
  r->resource_ = resource;
  r->scope_schema_url_item_ = scope_schema_url_item;
  r->resource_schema_url_item_ = resource_schema_url_item;
  for (const auto& o : opts) r->cache_.Apply(o);
  return r;
}

ParserOptions EnablePathContextNames() { return {.path_context_names = {"scope", "resource", "tessark"}}; }

// The symbol pointer is never read, so a null one gives the same error as any name.
Result<int64_t> ParseEnum(const std::string*) {
  return Error::New("instrumentation scope context does not provide Enum support");
}

Result<Parser<K>> NewParser(FactoryMap<K> functions, const component::TelemetrySettings& settings,
                            const ParserOptions& opts) {
  ctxcommon::PathMap<K> paths{
      {"resource", ctxresource::PathGetSetter<K>},
      {"scope", ctxscope::PathGetSetter<K>},
      {"instrumentation_scope", ctxscope::PathGetSetter<K>},
      {"tessark", ctxtessark::PathGetSetter<K>},
  };
  return ctxcommon::NewParser<K>(
      std::move(functions), settings,
      ctxcommon::NewPathExpressionParser<K>(std::string(kContextName), std::string(kDocs), GetCache, std::move(paths)),
      ParseEnum, opts);
}

}  // namespace quarnel::tsl::tslscope

QUARNEL_TSL_INSTANTIATE_CONTEXT(quarnel::tsl::tslscope::TransformContext);
