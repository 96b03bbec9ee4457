// Bound conditions: comparisons, converter calls, constants, and their
// negations and "and"/"or" lists. Whatever is fixed at binding (constants,
// comparisons of two literals, lists over constants) is folded then;
// evaluation runs left to right and stops as soon as the result is known.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "tsl/compare.h"
#include "tsl/getter.h"

namespace quarnel::tsl {

template <class K>
class BoolExpr {
 public:
  virtual ~BoolExpr() = default;
  virtual Result<bool> Eval(const Context& ctx, K* tctx) const = 0;
  // The value when fixed at binding.
  virtual std::optional<bool> Constant() const { return std::nullopt; }
};
template <class K>
using BoolExprPtr = std::shared_ptr<const BoolExpr<K>>;

namespace internal {

// Text equality; short texts (names, levels) are compared in place rather
// than through a library call.
inline bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return a == b;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

template <class K>
class ConstExpr final : public BoolExpr<K> {
 public:
  explicit ConstExpr(bool b) : b_(b) {}
  Result<bool> Eval(const Context&, K*) const override { return b_; }
  std::optional<bool> Constant() const override { return b_; }

 private:
  bool b_;
};

// A literal side is read once, when the comparison is built; texts compared
// for (in)equality skip the general comparison.
template <class K>
class ComparisonExpr final : public BoolExpr<K> {
 public:
  ComparisonExpr(GetterPtr<K> l, CompareOp op, GetterPtr<K> r) : l_(std::move(l)), op_(op), r_(std::move(r)) {
    if (IsLiteral(*r_)) {
      if (Result<Val> v = r_->Get(BindingContext(), nullptr); v.ok()) right_literal_ = std::move(*v);
    }
  }
  Result<bool> Eval(const Context& ctx, K* tctx) const override {
    Result<Val> a = l_->Get(ctx, tctx);
    if (!a.ok()) return a.error();
    if (right_literal_) return Decide(*a, *right_literal_);
    Result<Val> b = r_->Get(ctx, tctx);
    if (!b.ok()) return b.error();
    return Decide(*a, *b);
  }

 private:
  bool Decide(const Val& a, const Val& b) const {
    if (a.Kind() == ValKind::Str && b.Kind() == ValKind::Str && (op_ == CompareOp::Eq || op_ == CompareOp::Ne)) {
      return SameText(a.AsStr(), b.AsStr()) == (op_ == CompareOp::Eq);
    }
    return Compare(a, b, op_);
  }

  GetterPtr<K> l_;
  CompareOp op_;
  GetterPtr<K> r_;
  std::optional<Val> right_literal_;
};

template <class K>
class ConverterExpr final : public BoolExpr<K> {
 public:
  explicit ConverterExpr(GetterPtr<K> g) : g_(std::move(g)) {}
  Result<bool> Eval(const Context& ctx, K* tctx) const override {
    Result<Val> v = g_->Get(ctx, tctx);
    if (!v.ok()) return v.error();
    if (v->Kind() != ValKind::Bool) {
      return Errorf("value returned from Converter in constant expression must be bool but got {}", v->TypeName());
    }
    return v->AsBool();
  }

 private:
  GetterPtr<K> g_;
};

template <class K>
class NotExpr final : public BoolExpr<K> {
 public:
  explicit NotExpr(BoolExprPtr<K> inner) : inner_(std::move(inner)) {}
  Result<bool> Eval(const Context& ctx, K* tctx) const override {
    Result<bool> r = inner_->Eval(ctx, tctx);
    if (!r.ok()) return r;
    return !*r;
  }

 private:
  BoolExprPtr<K> inner_;
};

// "and" (stop_on = false) or "or" (stop_on = true) over two or more operands.
template <class K, bool kStopOn>
class ListExpr final : public BoolExpr<K> {
 public:
  explicit ListExpr(std::vector<BoolExprPtr<K>> items) : items_(std::move(items)) {}
  Result<bool> Eval(const Context& ctx, K* tctx) const override {
    for (const auto& e : items_) {
      Result<bool> r = e->Eval(ctx, tctx);
      if (!r.ok()) return r;
      if (*r == kStopOn) return kStopOn;
    }
    return !kStopOn;
  }

 private:
  std::vector<BoolExprPtr<K>> items_;
};

// Drops operands that cannot change the result, and folds the list when
// one decides it or none is left.
template <class K, bool kStopOn>
BoolExprPtr<K> NewListExpr(std::vector<BoolExprPtr<K>> items) {
  std::vector<BoolExprPtr<K>> kept;
  for (auto& e : items) {
    std::optional<bool> c = e->Constant();
    if (c && *c == kStopOn) return std::make_shared<const ConstExpr<K>>(kStopOn);
    if (!c) kept.push_back(std::move(e));
  }
  if (kept.empty()) return std::make_shared<const ConstExpr<K>>(!kStopOn);
  if (kept.size() == 1) return std::move(kept.front());
  return std::make_shared<const ListExpr<K, kStopOn>>(std::move(kept));
}
}  // namespace internal

template <class K>
BoolExprPtr<K> ConstBoolExpr(bool b) {
  return std::make_shared<const internal::ConstExpr<K>>(b);
}

template <class K>
BoolExprPtr<K> NewOrExprs(std::vector<BoolExprPtr<K>> items) {
  return internal::NewListExpr<K, true>(std::move(items));
}
template <class K>
BoolExprPtr<K> NewAndExprs(std::vector<BoolExprPtr<K>> items) {
  return internal::NewListExpr<K, false>(std::move(items));
}

template <class K>
BoolExprPtr<K> NewNotExpr(BoolExprPtr<K> inner) {
  if (std::optional<bool> c = inner->Constant()) return ConstBoolExpr<K>(!*c);
  return std::make_shared<const internal::NotExpr<K>>(std::move(inner));
}

// A comparison of two literals is decided at binding.
template <class K>
BoolExprPtr<K> NewComparisonExpr(GetterPtr<K> l, CompareOp op, GetterPtr<K> r) {
  if (IsLiteral(*l) && IsLiteral(*r)) {
    Result<Val> a = l->Get(BindingContext(), nullptr);
    Result<Val> b = r->Get(BindingContext(), nullptr);
    if (a.ok() && b.ok()) return ConstBoolExpr<K>(Compare(*a, *b, op));
  }
  return std::make_shared<const internal::ComparisonExpr<K>>(std::move(l), op, std::move(r));
}

template <class K>
BoolExprPtr<K> NewConverterBoolExpr(GetterPtr<K> g) {
  return std::make_shared<const internal::ConverterExpr<K>>(std::move(g));
}

}  // namespace quarnel::tsl
