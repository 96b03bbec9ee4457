/*
 * Runs statement groups on the profiles of a batch. WithProfileParser provides the option that
 * adds the profile context to a parser collection, and its consumer descends from resource to
 * scope to profile. Unlike the other signals, each transform context also receives the dictionary
 * of the batch.
 */
#include "processor/transformprocessor/internal/common/convert.h"
#include "tsl/contexts/xprofile/tslprofile/tslprofile.h"

namespace quarnel::transformprocessor::common {

namespace {

class ProfileStatements final : public ProfilesConsumer {
 public:
  explicit ProfileStatements(std::shared_ptr<const internal::Group<ProfileK>> group) : group_(std::move(group)) {}

  Error ConsumeProfiles(const quarnel::Context& ctx, tprofile::Profiles pd, tcommon::Map* cache) const override {
    const internal::Group<ProfileK>& g = *group_;
    // The dictionary belongs to the batch and not to a resource or scope, so it is taken once,
    // ahead of the walks.
    tprofile::ProfilesDictionary dictionary = pd.Dictionary();
    return internal::Walk(pd.ResourceProfiles(), g.note, [&](tprofile::ResourceProfiles rp) {
      return internal::Walk(rp.ScopeProfiles(), g.note, [&](tprofile::ScopeProfiles sp) {
        // The length is compared after each statement. If statement 0 appends two profiles to a
        // list of three, both get start 1; if statement 1 then cuts the list to four, the second
        // note is dropped with it.
        return internal::WalkItems(sp.Profiles(), g.statements.Size(),
                                   [&](tprofile::Profile p, size_t first, auto& after) {
                                     auto tc = tsl::tslprofile::NewTransformContext(
                                         rp, sp, p, dictionary, {tsl::tslprofile::WithCache(cache)});
                                     return g.RunFrom(ctx, tc.get(), first, after);
                                   });
      });
    });
  }
  ContextID Context() const override { return {std::string(kProfile)}; }

 private:
  std::shared_ptr<const internal::Group<ProfileK>> group_;
};

const tsl::FactoryMap<ProfileK>& ProfileConditionFunctions() {
  static const tsl::FactoryMap<ProfileK> m = StandardProfileFuncs();
  return m;
}

}  // namespace

CollectionOption<ProfilesConsumerPtr> WithProfileParser(tsl::FactoryMap<ProfileK> functions) {
  static const internal::ContextTraits<ProfileK> traits{
      std::string(kProfile), &tsl::tslprofile::NewParser, &tsl::tslprofile::EnablePathContextNames,
      &filter::expr::NewBoolExprForProfileWithOptions, &ProfileConditionFunctions};
  return internal::WithContextParser<ProfileK, ProfilesConsumerPtr>(traits, std::move(functions), [](auto group) {
    return std::make_shared<const ProfileStatements>(std::move(group));
  });
}

}  // namespace quarnel::transformprocessor::common
