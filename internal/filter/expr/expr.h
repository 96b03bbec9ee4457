// Boolean expressions over one transform context: the question every filter
// asks of one item ("does it match?"), and the small combinators that build
// one expression from others.
//
//   BoolExprPtr<K> skip = OrOf<K>({NotOf<K>(include), exclude});   // null when both are null
//   Result<bool> r = skip->Eval(ctx, tctx);
//
// A null BoolExprPtr is a legal value wherever one is returned and means "no
// expression": the caller skips (or keeps) nothing. Expressions are built
// when a component is created and are read-only afterwards; many tasks
// evaluate one expression at once. The combinators hold no mutable state.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "tsl/bool_expr.h"

namespace quarnel::filter::expr {

template <class K>
using BoolExpr = tsl::BoolExpr<K>;
template <class K>
using BoolExprPtr = tsl::BoolExprPtr<K>;

namespace internal {

template <class K>
class AlwaysTrueMatcher final : public BoolExpr<K> {
 public:
  Result<bool> Eval(const Context&, K*) const override { return true; }
};

// The member's answer inverted; its error passes unchanged.
template <class K>
class NotMatcher final : public BoolExpr<K> {
 public:
  explicit NotMatcher(BoolExprPtr<K> matcher) : matcher_(std::move(matcher)) {}
  Result<bool> Eval(const Context& ctx, K* tctx) const override {
    Result<bool> r = matcher_->Eval(ctx, tctx);
    if (!r.ok()) return r.error();
    return !*r;
  }

 private:
  BoolExprPtr<K> matcher_;
};

// Members in list order: the first error ends the evaluation with that
// error, the first true with true (kStopOn true: "or"); the mirror for "and".
template <class K, bool kStopOn>
class ListMatcher final : public BoolExpr<K> {
 public:
  explicit ListMatcher(std::vector<BoolExprPtr<K>> matchers) : matchers_(std::move(matchers)) {}
  Result<bool> Eval(const Context& ctx, K* tctx) const override {
    for (const auto& m : matchers_) {
      Result<bool> r = m->Eval(ctx, tctx);
      if (!r.ok()) return r.error();
      if (*r == kStopOn) return kStopOn;
    }
    return !kStopOn;
  }

 private:
  std::vector<BoolExprPtr<K>> matchers_;
};

template <class K, bool kStopOn>
BoolExprPtr<K> ListOf(std::vector<BoolExprPtr<K>> matchers) {
  if (matchers.empty()) return nullptr;
  if (matchers.size() == 1) return std::move(matchers.front());
  return std::make_shared<const ListMatcher<K, kStopOn>>(std::move(matchers));
}

}  // namespace internal

// Always true, never an error.
template <class K>
BoolExprPtr<K> AlwaysTrue() {
  return std::make_shared<const internal::AlwaysTrueMatcher<K>>();
}

// The negation of a (non-null) expression.
template <class K>
BoolExprPtr<K> NotOf(BoolExprPtr<K> matcher) {
  return std::make_shared<const internal::NotMatcher<K>>(std::move(matcher));
}

// True at the first true member, in list order. No member: null (no
// expression); one member: that member itself; members must not be null.
template <class K>
BoolExprPtr<K> OrOf(std::vector<BoolExprPtr<K>> matchers) {
  return internal::ListOf<K, true>(std::move(matchers));
}

// False at the first false member, in list order; empty and single lists as
// for OrOf.
template <class K>
BoolExprPtr<K> AndOf(std::vector<BoolExprPtr<K>> matchers) {
  return internal::ListOf<K, false>(std::move(matchers));
}

// The skip expression of an include/exclude pair, either of which may be
// null: true for an item that does not match include or does match
// exclude, the negated include evaluated first; null when both are null.
template <class K>
BoolExprPtr<K> SkipOf(BoolExprPtr<K> include, BoolExprPtr<K> exclude) {
  std::vector<BoolExprPtr<K>> matchers;
  if (include) matchers.push_back(NotOf<K>(std::move(include)));
  if (exclude) matchers.push_back(std::move(exclude));
  return OrOf<K>(std::move(matchers));
}

}  // namespace quarnel::filter::expr
