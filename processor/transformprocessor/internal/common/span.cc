/*
 * Runs statement groups on the spans of a traces batch and on the events inside those spans. Each
 * of the two contexts has its own parser option and its own consumer, and both consumers serve the
 * same traces interface. They share the descent through resources and scopes but differ at the
 * bottom: spans are walked with per-statement tracking, events with the simpler bounded walk.
 */
#include "processor/transformprocessor/internal/common/convert.h"
#include "tsl/contexts/tslspan/tslspan.h"
#include "tsl/contexts/tslspanevent/tslspanevent.h"

namespace quarnel::transformprocessor::common {

namespace {

class TraceStatements final : public TracesConsumer {
 public:
  explicit TraceStatements(std::shared_ptr<const internal::Group<SpanK>> group) : group_(std::move(group)) {}

  Error ConsumeTraces(const quarnel::Context& ctx, ttrace::Traces td, tcommon::Map* cache) const override {
    const internal::Group<SpanK>& g = *group_;
    return internal::Walk(td.ResourceSpans(), g.note, [&](ttrace::ResourceSpans rs) {
      return internal::Walk(rs.ScopeSpans(), g.note, [&](ttrace::ScopeSpans ss) {
        // A span appended by statement 1 of four is visited from statement 2 on. As each further
        // generation starts later in the group, copying spans cannot go on forever.
        return internal::WalkItems(ss.Spans(), g.statements.Size(), [&](ttrace::Span span, size_t first, auto& after) {
          auto tc = tsl::tslspan::NewTransformContext(rs, ss, span, {tsl::tslspan::WithCache(cache)});
          return g.RunFrom(ctx, tc.get(), first, after);
        });
      });
    });
  }
  ContextID Context() const override { return {std::string(kSpan)}; }

 private:
  std::shared_ptr<const internal::Group<SpanK>> group_;
};

class SpanEventStatements final : public TracesConsumer {
 public:
  explicit SpanEventStatements(std::shared_ptr<const internal::Group<SpanEventK>> group) : group_(std::move(group)) {}

  // The cache is null unless the group is marked shared_cache; RunGroups then passes the same map
  // to each such group of this context within the batch.
  Error ConsumeTraces(const quarnel::Context& ctx, ttrace::Traces td, tcommon::Map* cache) const override {
    const internal::Group<SpanEventK>& g = *group_;
    return internal::Walk(td.ResourceSpans(), g.note, [&](ttrace::ResourceSpans rs) {
      return internal::Walk(rs.ScopeSpans(), g.note, [&](ttrace::ScopeSpans ss) {
        // The spans are only a path to the events here, so plain Walk is used, with no start index
        // per span.
        return internal::Walk(ss.Spans(), g.note, [&](ttrace::Span span) {
          // An event appended while visiting one of the original events gets the whole group,
          // including the statement that appended it. Walk stops this from running on without end:
          // what visiting an appended event adds is left unvisited and noted once per group.
          return internal::Walk(span.Events(), g.note, [&](ttrace::SpanEvent ev) {
            auto tc = tsl::tslspanevent::NewTransformContext(rs, ss, span, ev, {tsl::tslspanevent::WithCache(cache)});
            return g.Run(ctx, tc.get());
          });
        });
      });
    });
  }
  ContextID Context() const override { return {std::string(kSpanEvent)}; }

 private:
  std::shared_ptr<const internal::Group<SpanEventK>> group_;
};

const tsl::FactoryMap<SpanK>& SpanConditionFunctions() {
  static const tsl::FactoryMap<SpanK> m = StandardSpanFuncs();
  return m;
}

// A separate table from the span one, since factories are typed by their transform context.
const tsl::FactoryMap<SpanEventK>& SpanEventConditionFunctions() {
  static const tsl::FactoryMap<SpanEventK> m = StandardSpanEventFuncs();
  return m;
}

}  // namespace

CollectionOption<TracesConsumerPtr> WithSpanParser(tsl::FactoryMap<SpanK> functions) {
  static const internal::ContextTraits<SpanK> traits{
      std::string(kSpan), &tsl::tslspan::NewParser, &tsl::tslspan::EnablePathContextNames,
      &filter::expr::NewBoolExprForSpanWithOptions, &SpanConditionFunctions};
  return internal::WithContextParser<SpanK, TracesConsumerPtr>(traits, std::move(functions), [](auto group) {
    return std::make_shared<const TraceStatements>(std::move(group));
  });
}

CollectionOption<TracesConsumerPtr> WithSpanEventParser(tsl::FactoryMap<SpanEventK> functions) {
  // Initialised once, even if several threads make the first call together; functions, by
  // contrast, is moved into each option.
  static const internal::ContextTraits<SpanEventK> traits{
      std::string(kSpanEvent), &tsl::tslspanevent::NewParser, &tsl::tslspanevent::EnablePathContextNames,
      &filter::expr::NewBoolExprForSpanEventWithOptions, &SpanEventConditionFunctions};
  return internal::WithContextParser<SpanEventK, TracesConsumerPtr>(traits, std::move(functions), [](auto group) {
    return std::make_shared<const SpanEventStatements>(std::move(group));
  });
}

}  // namespace quarnel::transformprocessor::common
