#include "tsl/contexts/xprofile/tslprofile/tslprofile.h"

#include "tsl/contexts/internal/ctxresource/ctxresource.h"
#include "tsl/contexts/internal/ctxscope/ctxscope.h"
#include "tsl/contexts/internal/ctxtessark/ctxtessark.h"
#include "tsl/contexts/internal/logging/logging.h"
#include "tsl/contexts/xprofile/internal/ctxprofile/ctxprofile.h"
#include "tsl/contexts/xprofile/internal/logprofile/logprofile.h"

namespace quarnel::tsl::tslprofile {

namespace {

using K = TransformContext;
constexpr std::string_view kDocs = "https://quarnel.dev/docs/tsl/contexts/profile";

ctxcommon::Pool<K>& RecordPool() {
  static ctxcommon::Pool<K> pool;
  return pool;
}

tcommon::Map GetCache(K* t) { return t->GetCache(); }

}  // namespace

// The views are emptied, not replaced by new empty records: a closed record
// is not used again, and Close allocates nothing.
void TransformContext::Reset() {
  profile_ = tprofile::Profile();
  dictionary_ = tprofile::ProfilesDictionary();
  scope_ = tcommon::InstrumentationScope();
  resource_ = tcommon::Resource();
  cache_.Reset();
  scope_schema_url_item_ = ctxcommon::SchemaURLItem();
  resource_schema_url_item_ = ctxcommon::SchemaURLItem();
}

Error TransformContext::MarshalLogObject(logging::ObjectEncoder& enc) const {
  std::vector<Error> errs;
  errs.push_back(enc.AddObject("resource", logging::Resource(resource_)));
  errs.push_back(enc.AddObject("scope", logging::InstrumentationScope(scope_)));
  errs.push_back(enc.AddObject("profile", logprofile::Profile(profile_, dictionary_)));
  errs.push_back(enc.AddObject("cache", logging::Map(GetCache())));
  return logging::JoinErrors(errs);
}

Record NewTransformContext(tprofile::ResourceProfiles rp, tprofile::ScopeProfiles sp, tprofile::Profile profile,
                           tprofile::ProfilesDictionary dictionary,
                           std::initializer_list<ctxcommon::CacheOption> opts) {
  Record r(RecordPool().Get(), &RecordPool());
  r->profile_ = profile;
  r->dictionary_ = dictionary;
  r->scope_ = sp.Scope();
  r->resource_ = rp.Resource();
  r->scope_schema_url_item_ = ctxcommon::SchemaURLItem::Of(sp);
  r->resource_schema_url_item_ = ctxcommon::SchemaURLItem::Of(rp);
  for (const auto& o : opts) r->cache_.Apply(o);
  return r;
}

ParserOption<K> EnablePathContextNames() {
  return WithPathContextNames<K>({"profile", "instrumentation_scope", "scope", "resource", "tessark"});
}

Result<int64_t> ParseEnum(const std::string* symbol) {
  static const ctxcommon::EnumTable kNone;
  return ctxcommon::LookupEnum(kNone, symbol);
}

Result<Parser<K>> NewParser(FactoryMap<K> functions, const component::TelemetrySettings& settings,
                            std::vector<ParserOption<K>> opts) {
  ctxcommon::PathMap<K> paths{
      {"resource", ctxresource::PathGetSetter<K>},
      {"scope", ctxscope::PathGetSetter<K>},
      {"instrumentation_scope", ctxscope::PathGetSetter<K>},
      {"profile", ctxprofile::PathGetSetter<K>},
      {"tessark", ctxtessark::PathGetSetter<K>},
  };
  return ctxcommon::NewParser<K>(
      std::move(functions), settings,
      ctxcommon::NewPathExpressionParser<K>(std::string(kContextName), std::string(kDocs), GetCache, std::move(paths)),
      ParseEnum, std::move(opts));
}

}  // namespace quarnel::tsl::tslprofile
