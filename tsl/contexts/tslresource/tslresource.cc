/*
 * Supplies the resource context of the statement language: pooled records that hold a resource,
 * its schema URL item and a cache, plus the parser that binds paths to them. NewTransformContext
 * fills a record and returns it in a handle tied to the pool, and Reset clears all three members
 * so nothing carries over to the next user.
 */
#include "tsl/contexts/tslresource/tslresource.h"

#include "tsl/contexts/internal/ctxresource/ctxresource.h"
#include "tsl/contexts/internal/ctxtessark/ctxtessark.h"
#include "tsl/contexts/internal/logging/logging.h"

namespace quarnel::tsl::tslresource {

namespace {

using K = TransformContext;
constexpr std::string_view kDocs = "docs/components/statements.md#context-resource";

ctxcommon::Pool<K>& RecordPool() {
  static ctxcommon::Pool<K> pool;
  return pool;
}

tcommon::Map GetCache(K* t) { return t->GetCache(); }

}  // namespace

void TransformContext::Reset() {
  resource_ = tcommon::Resource();
  cache_.Reset();
  schema_url_item_ = ctxcommon::SchemaURLItem();
}

Error TransformContext::MarshalLogObject(logging::ObjectEncoder& enc) const {
  // Both errors are collected before joining, so the cache is still rendered when the resource
  // fails.
  std::vector<Error> errs;
  errs.push_back(enc.AddObject("resource", logging::Resource(resource_)));
  errs.push_back(enc.AddObject("cache", logging::Map(GetCache())));
  return logging::JoinErrors(errs);
}

Record NewTransformContext(tcommon::Resource resource, ctxcommon::SchemaURLItem schema_url_item,
                           std::initializer_list<ctxcommon::CacheOption> opts) {
  Record r(RecordPool().Get(), &RecordPool());
  r->resource_ = resource;
  r->schema_url_item_ = schema_url_item;
  // Options are applied in list order, after the record has left the pool.
  for (const auto& o : opts) r->cache_.Apply(o);
  return r;
}

ParserOptions EnablePathContextNames() { return {.path_context_names = {"resource", "tessark"}}; }

// The symbol is ignored, so even a null pointer yields this error.
Result<int64_t> ParseEnum(const std::string*) { return Error::New("resource context does not provide Enum support"); }

Result<Parser<K>> NewParser(FactoryMap<K> functions, const component::TelemetrySettings& settings,
                            const ParserOptions& opts) {
  // Only the context's own name and tessark are mapped; a path such as log.body fails to bind.
  ctxcommon::PathMap<K> paths{
      {"resource", ctxresource::PathGetSetter<K>},
      {"tessark", ctxtessark::PathGetSetter<K>},
  };
  return ctxcommon::NewParser<K>(
      std::move(functions), settings,
      ctxcommon::NewPathExpressionParser<K>(std::string(kContextName), std::string(kDocs), GetCache, std::move(paths)),
      ParseEnum, opts);
}

}  // namespace quarnel::tsl::tslresource

QUARNEL_TSL_INSTANTIATE_CONTEXT(quarnel::tsl::tslresource::TransformContext);
