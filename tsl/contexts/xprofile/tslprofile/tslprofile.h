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
#include "tsl/contexts/internal/ctxcommon/entry_record.h"
#include "tsl/contexts/internal/ctxcommon/record.h"
#include "tsl/contexts/internal/logging/encoder.h"
#include "tsl/instantiate.h"

namespace quarnel::tsl::tslprofile {

inline constexpr std::string_view kContextName = "profile";

// The entries, the cache and their getters come from EntryRecord; the
// profile and the batch's dictionary are the record's own.
class TransformContext : public ctxcommon::EntryRecord<tprofile::ResourceProfiles, tprofile::ScopeProfiles> {
 public:
  static constexpr std::string_view kTypeName = "tslprofile.TransformContext";

  tprofile::Profile GetProfile() const { return profile_; }
  tprofile::ProfilesDictionary GetProfilesDictionary() const { return dictionary_; }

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
};

using Record = ctxcommon::Handle<TransformContext>;
using ctxcommon::WithCache;

Record NewTransformContext(tprofile::ResourceProfiles rp, tprofile::ScopeProfiles sp, tprofile::Profile profile,
                           tprofile::ProfilesDictionary dictionary,
                           std::initializer_list<ctxcommon::CacheOption> opts = {});

// profile, instrumentation_scope, scope, resource, tessark.
ParserOptions EnablePathContextNames();

Result<Parser<TransformContext>> NewParser(FactoryMap<TransformContext> functions,
                                           const component::TelemetrySettings& settings,
                                           const ParserOptions& opts = {});

// No symbols: "enum symbol not provided", "enum symbol, <symbol>, not found".
Result<int64_t> ParseEnum(const std::string* symbol);

using ctxcommon::NewConditionSequence;
using ctxcommon::NewStatementSequence;
using ctxcommon::SequenceOptions;

}  // namespace quarnel::tsl::tslprofile

// The statement language for this context is compiled once, in tslprofile.cc.
QUARNEL_TSL_EXTERN_CONTEXT(quarnel::tsl::tslprofile::TransformContext);
