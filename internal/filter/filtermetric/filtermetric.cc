/*
 * Turns the include and exclude properties of metrics into one skip expression. With the gate on,
 * both sides go to the bridge untouched; otherwise NewMatcher builds a matcher for each side and
 * SkipOf joins the two. A null pointer inside a successful Result means that a side sets no
 * condition, which is distinct from an error.
 */
#include "internal/filter/filtermetric/filtermetric.h"

#include <memory>
#include <utility>
#include <vector>

#include "internal/filter/filterexpr/filterexpr.h"
#include "internal/filter/filtermatcher/gates.h"
#include "internal/filter/filtertsl/filtertsl.h"
#include "tsl/contexts/tslmetric/tslmetric.h"

namespace quarnel::filtermetric {

namespace {

using K = tsl::tslmetric::TransformContext;
using filter::expr::BoolExprPtr;

class NameMatcher final : public filter::expr::BoolExpr<K> {
 public:
  explicit NameMatcher(std::shared_ptr<const filterset::FilterSet> fs) : name_filters_(std::move(fs)) {}
  Result<bool> Eval(const Context&, K* tctx) const override { return name_filters_->Matches(tctx->GetMetric().Name()); }

 private:
  std::shared_ptr<const filterset::FilterSet> name_filters_;
};

class ExprMatcher final : public filter::expr::BoolExpr<K> {
 public:
  explicit ExprMatcher(std::vector<filterexpr::Matcher> matchers) : matchers_(std::move(matchers)) {}
  // The first expression that matches or fails decides, and later ones are not run. With answers
  // false, true, error the result is true; with false, error, true it is the error.
  Result<bool> Eval(const Context&, K* tctx) const override {
    tmetric::Metric metric = tctx->GetMetric();
    for (const filterexpr::Matcher& m : matchers_) {
      Result<bool> r = m.MatchMetric(metric);
      // The order of the test matters: *r may be read only once r is known to be ok.
      if (!r.ok() || *r) return r;
    }
    return false;
  }

 private:
  std::vector<filterexpr::Matcher> matchers_;
};

Result<BoolExprPtr<K>> NewMatcher(const std::optional<filterconfig::MetricMatchProperties>& mp) {
  // Null rather than a matcher that answers false: as include, such a matcher would have every
  // metric skipped.
  if (!mp) return BoolExprPtr<K>();
  // Handled before the filter set is created, since CreateFilterSet accepts only strict and
  // regexp.
  if (mp->match_type == filterconfig::kMetricExpr) {
    if (mp->expressions.empty()) return BoolExprPtr<K>();
    std::vector<filterexpr::Matcher> matchers;
    for (const std::string& e : mp->expressions) {
      Result<filterexpr::Matcher> m = filterexpr::NewMatcher(e);
      if (!m.ok()) return m.error();
      matchers.push_back(std::move(m).value());
    }
    return BoolExprPtr<K>(std::make_shared<const ExprMatcher>(std::move(matchers)));
  }
  if (mp->metric_names.empty()) return BoolExprPtr<K>();
  auto fs = filterset::CreateFilterSet(mp->metric_names, {.match_type = mp->match_type, .regexp = mp->regexp});
  if (!fs.ok()) return fs.error();
  return BoolExprPtr<K>(std::make_shared<const NameMatcher>(std::move(fs).value()));
}

}  // namespace

Result<BoolExprPtr<K>> NewSkipExpr(const std::optional<filterconfig::MetricMatchProperties>& include,
                                   const std::optional<filterconfig::MetricMatchProperties>& exclude) {
  if (filtermatcher::MetricBridgeGate().IsEnabled()) {
    return filtertsl::NewMetricSkipExprBridge(include, exclude);
  }
  Result<BoolExprPtr<K>> in = NewMatcher(include);
  if (!in.ok()) return in.error();
  Result<BoolExprPtr<K>> ex = NewMatcher(exclude);
  if (!ex.ok()) return ex.error();
  // Either pointer may be null here, and both are when neither side sets a condition.
  return filter::expr::SkipOf<K>(std::move(in).value(), std::move(ex).value());
}

}  // namespace quarnel::filtermetric
