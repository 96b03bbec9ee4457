/*
 * Runs resource and scope statement groups on batches of logs, metrics, traces and profiles.
 * WithCommonContextParsers adds both contexts to the parser collection of one signal. The
 * consumers forward each signal's entry point to a single template walk, which picks resource or
 * scope handling at compile time from the transform context type.
 */
#include "processor/transformprocessor/internal/common/convert.h"
#include "tsl/contexts/tslresource/tslresource.h"
#include "tsl/contexts/tslscope/tslscope.h"

namespace quarnel::transformprocessor::common {

namespace {

// One record serves the four signals.
template <class K>
class CommonStatements : public LogsConsumer, public MetricsConsumer, public TracesConsumer, public ProfilesConsumer {
 public:
  // The group is shared and const, and the consumer holds no other state, so what changes during a
  // batch is the data and the cache passed in.
  explicit CommonStatements(std::shared_ptr<const internal::Group<K>> group) : group_(std::move(group)) {}

  Error ConsumeLogs(const quarnel::Context& ctx, tlog::Logs ld, tcommon::Map* cache) const override {
    return Consume(
        ctx, ld.ResourceLogs(), [](const tlog::ResourceLogs& r) { return r.ScopeLogs(); }, cache);
  }
  Error ConsumeMetrics(const quarnel::Context& ctx, tmetric::Metrics md, tcommon::Map* cache) const override {
    return Consume(
        ctx, md.ResourceMetrics(), [](const tmetric::ResourceMetrics& r) { return r.ScopeMetrics(); }, cache);
  }
  Error ConsumeTraces(const quarnel::Context& ctx, ttrace::Traces td, tcommon::Map* cache) const override {
    return Consume(
        ctx, td.ResourceSpans(), [](const ttrace::ResourceSpans& r) { return r.ScopeSpans(); }, cache);
  }
  Error ConsumeProfiles(const quarnel::Context& ctx, tprofile::Profiles pd, tcommon::Map* cache) const override {
    return Consume(
        ctx, pd.ResourceProfiles(), [](const tprofile::ResourceProfiles& r) { return r.ScopeProfiles(); }, cache);
  }

 private:
  // The scopes accessor hides the signal's own name for its scope list, which is the only
  // difference between signals below the resource list. A resource group never calls it.
  template <class Resources, class Scopes>
  Error Consume(const quarnel::Context& ctx, Resources resources, Scopes scopes, tcommon::Map* cache) const {
    const internal::Group<K>& g = *group_;
    // For a batch of two resources holding three scopes and none, a resource group runs twice and
    // a scope group three times: a resource without scopes still counts for the first.
    return internal::Walk(resources, g.note, [&](auto r) {
      if constexpr (std::is_same_v<K, ResourceK>) {
        // The schema URL is taken from r, the element around the resource, and not from
        // r.Resource().
        auto tc = tsl::tslresource::NewTransformContext(r.Resource(), tsl::ctxcommon::SchemaURLItem::Of(r),
                                                        {tsl::tslresource::WithCache(cache)});
        return g.Run(ctx, tc.get());
      } else {
        // An error from a scope leaves this inner walk and, being returned from the visitor, ends
        // the outer one too.
        return internal::Walk(scopes(r), g.note, [&](auto s) {
          auto tc = tsl::tslscope::NewTransformContext(s.Scope(), r.Resource(), tsl::ctxcommon::SchemaURLItem::Of(s),
                                                       tsl::ctxcommon::SchemaURLItem::Of(r),
                                                       {tsl::tslscope::WithCache(cache)});
          return g.Run(ctx, tc.get());
        });
      }
    });
  }

  std::shared_ptr<const internal::Group<K>> group_;
};

class ResourceStatements final : public CommonStatements<ResourceK> {
 public:
  using CommonStatements::CommonStatements;
  // This one override answers for all four consumer bases.
  ContextID Context() const override { return {std::string(kResource)}; }
};

class ScopeStatements final : public CommonStatements<ScopeK> {
 public:
  using CommonStatements::CommonStatements;
  ContextID Context() const override { return {std::string(kScope)}; }
};

const tsl::FactoryMap<ResourceK>& ResourceConditionFunctions() {
  static const tsl::FactoryMap<ResourceK> m = StandardResourceFuncs();
  return m;
}

const tsl::FactoryMap<ScopeK>& ScopeConditionFunctions() {
  static const tsl::FactoryMap<ScopeK> m = StandardScopeFuncs();
  return m;
}

// Kept outside WithCommonContextParsers so that its four instantiations use one traits object and
// not one each.
const internal::ContextTraits<ResourceK>& ResourceTraits() {
  static const internal::ContextTraits<ResourceK> traits{
      std::string(kResource), &tsl::tslresource::NewParser, &tsl::tslresource::EnablePathContextNames,
      &filter::expr::NewBoolExprForResourceWithOptions, &ResourceConditionFunctions};
  return traits;
}

const internal::ContextTraits<ScopeK>& ScopeTraits() {
  static const internal::ContextTraits<ScopeK> traits{
      std::string(kScope), &tsl::tslscope::NewParser, &tsl::tslscope::EnablePathContextNames,
      &filter::expr::NewBoolExprForScopeWithOptions, &ScopeConditionFunctions};
  return traits;
}

}  // namespace

template <class R>
CollectionOption<R> WithCommonContextParsers() {
  // The function maps are built when the option is applied, not when it is created, so each
  // collection gets its own.
  return [](tsl::ParserCollection<R>& pc) -> Error {
    auto resource = internal::WithContextParser<ResourceK, R>(ResourceTraits(), ResourceFunctions(), [](auto group) {
      return std::make_shared<const ResourceStatements>(std::move(group));
    });
    // Resource goes first; if it fails, the scope context is not added.
    if (Error err = resource(pc)) return err;
    auto scope = internal::WithContextParser<ScopeK, R>(ScopeTraits(), ScopeFunctions(), [](auto group) {
      return std::make_shared<const ScopeStatements>(std::move(group));
    });
    return scope(pc);
  };
}

// The template's body is in this file, so other files can link only against the signals
// instantiated here. A further signal needs a line of its own, and CommonStatements must derive
// from its consumer interface.
template CollectionOption<LogsConsumerPtr> WithCommonContextParsers<LogsConsumerPtr>();
template CollectionOption<MetricsConsumerPtr> WithCommonContextParsers<MetricsConsumerPtr>();
template CollectionOption<TracesConsumerPtr> WithCommonContextParsers<TracesConsumerPtr>();
template CollectionOption<ProfilesConsumerPtr> WithCommonContextParsers<ProfilesConsumerPtr>();

}  // namespace quarnel::transformprocessor::common
