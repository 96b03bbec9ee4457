// The steps every context's statement converter takes, and the option that
// registers a context with a collection. Included by the consumers' files
// only, each for its own context.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/filter/expr/conditions.h"
#include "processor/transformprocessor/internal/common/collections.h"
#include "processor/transformprocessor/internal/common/walk.h"
#include "tdata/tmetric/metrics.h"
#include "tsl/contexts/internal/ctxcommon/ctxcommon.h"

namespace quarnel::transformprocessor::common::internal {

// What a consumer record holds: the statements, the condition, the note of
// a cut walk.
template <class K>
struct Group {
  Group(tsl::StatementSequence<K> s, tsl::BoolExprPtr<K> c, Logger logger, std::string context)
      : statements(std::move(s)), condition(std::move(c)), note(std::move(logger), std::move(context)) {}
  tsl::StatementSequence<K> statements;
  tsl::BoolExprPtr<K> condition;
  GrowthNote note;

  Error Run(const quarnel::Context& ctx, K* tctx) const { return RunItem<K>(statements, *condition, ctx, tctx); }
  template <class After>
  Error RunFrom(const quarnel::Context& ctx, K* tctx, size_t first, After&& after) const {
    return RunItemFrom<K>(statements, *condition, ctx, tctx, first, after);
  }
};

template <class K>
using NewBoolExprFunc = Result<filter::expr::BoolExprPtr<K>> (*)(const std::vector<std::string>&,
                                                                 const tsl::FactoryMap<K>&, const tsl::ErrorMode&,
                                                                 const component::TelemetrySettings&,
                                                                 const tsl::ParserOptions&);

// How a context is parsed: its name, parser constructor, path context names,
// condition builder and condition map.
template <class K>
struct ContextTraits {
  std::string name;
  Result<tsl::Parser<K>> (*new_parser)(tsl::FactoryMap<K>, const component::TelemetrySettings&,
                                       const tsl::ParserOptions&);
  tsl::ParserOptions (*path_context_names)();
  NewBoolExprFunc<K> new_bool_expr;
  const tsl::FactoryMap<K>& (*condition_functions)();
};

// The group read back, its error mode (its own, else the collection's), the
// condition (always true without conditions; path context names enabled
// when the context was inferred) and the statement sequence.
template <class K, class R>
Result<std::shared_ptr<const Group<K>>> ConvertGroup(const tsl::ParserCollection<R>& pc, const tsl::StatementsGetter& g,
                                                     std::vector<std::shared_ptr<const tsl::Statement<K>>> parsed,
                                                     const ContextTraits<K>& traits) {
  Result<const ContextStatements*> cs = ToContextStatements(g);
  if (!cs.ok()) return cs.error();
  tsl::ErrorMode mode;
  mode.value = (*cs)->error_mode.empty() ? pc.GetErrorMode().value : (*cs)->error_mode.value;
  tsl::BoolExprPtr<K> condition;
  if ((*cs)->conditions.empty()) {
    condition = filter::expr::AlwaysTrue<K>();
  } else {
    tsl::ParserOptions opts;
    if ((*cs)->context.value.empty()) opts = traits.path_context_names();
    auto built = traits.new_bool_expr((*cs)->conditions, traits.condition_functions(), mode, *pc.Settings(), opts);
    if (!built.ok()) return built.error();
    condition = std::move(built).value();
  }
  auto statements = tsl::ctxcommon::NewStatementSequence<K>(std::move(parsed), *pc.Settings(), {.error_mode = mode});
  return std::make_shared<const Group<K>>(std::move(statements), std::move(condition), pc.GetLogger(), traits.name);
}

// The collection option that builds the context's parser from `functions`
// (path context names enabled) and registers it with `make` as converter:
// make(group) gives the consumer.
template <class K, class R, class Make>
CollectionOption<R> WithContextParser(const ContextTraits<K>& traits, tsl::FactoryMap<K> functions, Make make) {
  return [traits, functions = std::move(functions), make](tsl::ParserCollection<R>& pc) -> Error {
    Result<tsl::Parser<K>> parser = traits.new_parser(functions, *pc.Settings(), traits.path_context_names());
    if (!parser.ok()) return parser.error();
    tsl::ParsedStatementsConverter<K, R> convert =
        [traits, make](const tsl::ParserCollection<R>& c, const tsl::StatementsGetter& g,
                       std::vector<std::shared_ptr<const tsl::Statement<K>>> parsed) -> Result<R> {
      auto group = ConvertGroup<K, R>(c, g, std::move(parsed), traits);
      if (!group.ok()) return group.error();
      return R(make(std::move(group).value()));
    };
    return pc.AddContext(tsl::NewParserCollectionContext<K, R>(traits.name, std::move(parser).value(),
                                                               {.statement_converter = std::move(convert)}));
  };
}

// The data points of every metric, by the metric's type read once when the
// metric is reached: visit(rm, sm, metric, point) for each. A summary's
// points only with kSummaries; an empty metric has none.
template <bool kSummaries, class Visit>
Error WalkDataPoints(const tmetric::Metrics& md, const GrowthNote& note, Visit&& visit) {
  return Walk(md.ResourceMetrics(), note, [&](tmetric::ResourceMetrics rm) {
    return Walk(rm.ScopeMetrics(), note, [&](tmetric::ScopeMetrics sm) {
      return Walk(sm.Metrics(), note, [&](tmetric::Metric m) {
        auto points = [&](auto list) { return Walk(list, note, [&](auto p) { return visit(rm, sm, m, p); }); };
        switch (m.Type()) {
          case tmetric::MetricTypeGauge: return points(m.Gauge().DataPoints());
          case tmetric::MetricTypeSum: return points(m.Sum().DataPoints());
          case tmetric::MetricTypeHistogram: return points(m.Histogram().DataPoints());
          case tmetric::MetricTypeExponentialHistogram: return points(m.ExponentialHistogram().DataPoints());
          case tmetric::MetricTypeSummary:
            if constexpr (kSummaries) return points(m.Summary().DataPoints());
            return Error();
          default: return Error();
        }
      });
    });
  });
}

}  // namespace quarnel::transformprocessor::common::internal
