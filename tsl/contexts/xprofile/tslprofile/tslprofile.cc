#include "tsl/contexts/xprofile/tslprofile/tslprofile.h"

#include "tsl/contexts/internal/ctxresource/ctxresource.h"
#include "tsl/contexts/internal/ctxscope/ctxscope.h"
#include "tsl/contexts/internal/ctxtessark/ctxtessark.h"
#include "tsl/contexts/xprofile/internal/ctxprofile/ctxprofile.h"
#include "tsl/contexts/xprofile/internal/logprofile/logprofile.h"

namespace quarnel::tsl::tslprofile {

namespace {

using K = TransformContext;
constexpr std::string_view kDocs = "docs/components/statements.md#context-profile";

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
  ResetEntries();
}

Error TransformContext::MarshalLogObject(logging::ObjectEncoder& enc) const {
  return MarshalEntries(enc, [&](std::vector<Error>& errs) {
    errs.push_back(enc.AddObject("profile", logprofile::Profile(profile_, dictionary_)));
  });
}

Record NewTransformContext(tprofile::ResourceProfiles rp, tprofile::ScopeProfiles sp, tprofile::Profile profile,
                           tprofile::ProfilesDictionary dictionary,
                           std::initializer_list<ctxcommon::CacheOption> opts) {
  Record r(RecordPool().Get(), &RecordPool());
  r->profile_ = profile;
  r->dictionary_ = dictionary;
  r->SetEntries(rp, sp, opts);
  return r;
}

ParserOptions EnablePathContextNames() {
  return {.path_context_names = {"profile", "instrumentation_scope", "scope", "resource", "tessark"}};
}

Result<int64_t> ParseEnum(const std::string* symbol) {
  static const ctxcommon::EnumTable kNone;
  return ctxcommon::LookupEnum(kNone, symbol);
}

Result<Parser<K>> NewParser(FactoryMap<K> functions, const component::TelemetrySettings& settings,
                            const ParserOptions& opts) {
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
      ParseEnum, opts);
}

}  // namespace quarnel::tsl::tslprofile

QUARNEL_TSL_INSTANTIATE_CONTEXT(quarnel::tsl::tslprofile::TransformContext);
