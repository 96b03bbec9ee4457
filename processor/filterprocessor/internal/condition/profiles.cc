/*
 * Applies parsed profile conditions to a batch of profiles in place, level by level. Parsing
 * yields a ParsedProfiles, ToConsumer makes the consumer from it, and ConsumeProfiles removes what
 * matches, along with the scope and resource entries left empty.
 */
#include "tdata/tprofile/profiles.h"
#include "processor/filterprocessor/internal/condition/levels.h"
#include "tsl/contexts/xprofile/tslprofile/tslprofile.h"

namespace quarnel::filterprocessor::condition {

struct ParsedProfileConditions : internal::Levels<ResourceK, ScopeK, tsl::tslprofile::TransformContext> {};

using ParsedProfiles = ParsedProfileConditions;

// Found by the collection's ParseContextConditions.
ProfilesConsumer ToConsumer(ParsedProfiles r) {
  ProfilesConsumer c;
  // A null result for an empty list is what later tells the walk to skip that level.
  c.resource_expr = internal::Sequence(std::move(std::get<0>(r.lists)), r);
  c.scope_expr = internal::Sequence(std::move(std::get<1>(r.lists)), r);
  c.profile_expr = internal::Sequence(std::move(std::get<2>(r.lists)), r);
  return c;
}

template class SignalParserCollection<ParsedProfiles, ProfilesConsumer>;

Result<ProfileParserCollection> NewProfileParserCollection(const component::TelemetrySettings& settings,
                                                           const ProfileCollectionOptions& opts) {
  // The 2 must be the position of the profile context in ParsedProfileConditions, since the parsed
  // list is stored at that index.
  return internal::NewCollection<ParsedProfiles, ProfilesConsumer>(
      settings,
      {internal::WithLevelParser<ParsedProfiles, 2, tsl::tslprofile::TransformContext>(
           "profile", &tsl::tslprofile::NewParser, opts.profile_functions, tsl::tslprofile::EnablePathContextNames()),
       internal::WithErrorMode<ParsedProfiles>(opts.error_mode),
       internal::WithCommonParsers<ParsedProfiles>(opts.resource_functions)});
}

Error ProfilesConsumer::ConsumeProfiles(const Context& ctx, tprofile::Profiles& profiles) const {
  std::vector<Error> errs;
  // The dictionary belongs to the whole batch, so it is taken once and handed to each profile's
  // context.
  tprofile::ProfilesDictionary dict = profiles.Dictionary();
  internal::WalkEntries(
      ctx, profiles.ResourceProfiles(), resource_expr, scope_expr, profile_expr != nullptr,
      [](tprofile::ResourceProfiles rp) { return rp.ScopeProfiles(); },
      [&](tprofile::ResourceProfiles rp, tprofile::ScopeProfiles sp) {
        if (profile_expr) {
          sp.Profiles().RemoveIf([&](tprofile::Profile p) {
            return internal::Drops(profile_expr, ctx, tsl::tslprofile::NewTransformContext(rp, sp, p, dict), errs);
          });
        }
        return sp.Profiles().Len() == 0;
      },
      errs);
  // Counted after the walk: if 2 resource entries came in and both went, the 0 yields the skip
  // sentinel even when errors were collected.
  return internal::ConsumeResult(profiles.ResourceProfiles().Len(), errs);
}

}  // namespace quarnel::filterprocessor::condition
