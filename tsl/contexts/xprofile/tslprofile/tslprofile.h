// The profile context: statements run on one profile of a batch, with the
// batch's dictionary, the scope entry and the resource entry in reach.
//
//   auto tc = tslprofile::NewTransformContext(rp, sp, profile, batch.Dictionary());
//
// Paths: profile (the profile's own, also without the prefix), resource,
// scope (also instrumentation_scope), tessark, cache. No enum symbols.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tdata/tprofile/profiles.h"
#include "tsl/contexts/internal/ctxcommon/ctxcommon.h"
#include "tsl/contexts/internal/ctxcommon/record.h"
#include "tsl/contexts/internal/logging/encoder.h"

namespace quarnel::tsl::tslprofile {

inline constexpr std::string_view kContextName = "profile";

class TransformContext {
 public:
  static constexpr std::string_view kTypeName = "tslprofile.TransformContext";

  tprofile::Profile GetProfile() const { return profile_; }
  tprofile::ProfilesDictionary GetProfilesDictionary() const { return dictionary_; }
  tcommon::InstrumentationScope GetInstrumentationScope() const { return scope_; }
  tcommon::Resource GetResource() const { return resource_; }
  const ctxcommon::SchemaURLItem& GetScopeSchemaURLItem() const { return scope_schema_url_item_; }
  const ctxcommon::SchemaURLItem& GetResourceSchemaURLItem() const { return resource_schema_url_item_; }
  tcommon::Map GetCache() const { return cache_.Cache(); }

  // "resource", "scope", "profile" (dictionary indices resolved), "cache".
  Error MarshalLogObject(logging::ObjectEncoder& enc) const;

 private:
  friend ctxcommon::Handle<TransformContext>;
  friend ctxcommon::Handle<TransformContext> NewTransformContext(tprofile::ResourceProfiles, tprofile::ScopeProfiles,
                                                                 tprofile::Profile, tprofile::ProfilesDictionary,
                                                                 std::initializer_list<ctxcommon::CacheOption>);
  void Reset();

  tprofile::Profile profile_;
  tprofile::ProfilesDictionary dictionary_;
  tcommon::InstrumentationScope scope_;
  tcommon::Resource resource_;
  ctxcommon::RecordCache cache_;
  ctxcommon::SchemaURLItem scope_schema_url_item_;
  ctxcommon::SchemaURLItem resource_schema_url_item_;
};

using Record = ctxcommon::Handle<TransformContext>;
using ctxcommon::WithCache;

Record NewTransformContext(tprofile::ResourceProfiles rp, tprofile::ScopeProfiles sp, tprofile::Profile profile,
                           tprofile::ProfilesDictionary dictionary,
                           std::initializer_list<ctxcommon::CacheOption> opts = {});

// profile, instrumentation_scope, scope, resource, tessark.
ParserOption<TransformContext> EnablePathContextNames();

Result<Parser<TransformContext>> NewParser(FactoryMap<TransformContext> functions,
                                           const component::TelemetrySettings& settings,
                                           std::vector<ParserOption<TransformContext>> opts = {});

// No symbols: "enum symbol not provided", "enum symbol, <symbol>, not found".
Result<int64_t> ParseEnum(const std::string* symbol);

using ctxcommon::SequenceOption;
inline SequenceOption WithStatementSequenceErrorMode(ErrorMode m) { return ctxcommon::WithErrorMode(std::move(m)); }
inline SequenceOption WithConditionSequenceErrorMode(ErrorMode m) { return ctxcommon::WithErrorMode(std::move(m)); }
inline StatementSequence<TransformContext> NewStatementSequence(
    std::vector<std::shared_ptr<const Statement<TransformContext>>> statements,
    const component::TelemetrySettings& settings, const std::vector<SequenceOption>& opts = {}) {
  return ctxcommon::NewStatementSequence<TransformContext>(std::move(statements), settings, opts);
}
inline ConditionSequence<TransformContext> NewConditionSequence(
    std::vector<std::shared_ptr<const Condition<TransformContext>>> conditions,
    const component::TelemetrySettings& settings, const std::vector<SequenceOption>& opts = {}) {
  return ctxcommon::NewConditionSequence<TransformContext>(std::move(conditions), settings, opts);
}

}  // namespace quarnel::tsl::tslprofile
