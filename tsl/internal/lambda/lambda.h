// Lambda arguments at run time: a LambdaExpression (the formals and the
// body of one lambda argument, shared by every evaluation on every thread)
// and its pooled LambdaActivation (the argument slots and bindings of one
// evaluation).
//
// A function that takes a lambda checks its arity when it is created, then
// per evaluation:
//
//   if (Error e = expr->ValidateArity(2)) return e;            // at creation
//   Result<ActivationPtr<K>> act = expr->Activate(ctx);        // per evaluation
//   for (each element) {
//     (*act)->SetArg(0, key);
//     (*act)->SetArg(1, (*act)->IsArgBound(1) ? value : Val());
//     Result<Val> r = (*act)->Eval(tctx);
//   }
//   act->reset();                                             // Close
//
// The activation carries a request context derived from the caller's that
// holds its local activation; a lambda evaluated inside another lambda's
// body links to the enclosing one, so local identifiers resolve innermost
// first (ResolveBinding). Activations, their slots and bindings are
// recycled: invoking a lambda per element allocates nothing after warm-up.
//
// Errors (run time):
//   "lambda should be defined with exactly %d formal(s), but has %d"
//   "lambda arity was not validated: ValidateArity must be called before Activate"
//   "argument index %d out of range (len=%d)"
//   "invalid lambda: no body"
//   "local identifier %q evaluated outside of an active local scope"
//   "missing value for local identifier %q"
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/object_pool.h"
#include "tsl/val.h"

namespace quarnel::tsl::lambda {

// The bindings of one lambda evaluation and the evaluation it runs inside.
// Names point at the formals of the expression, which outlives it.
struct LocalActivation {
  const LocalActivation* parent = nullptr;
  std::vector<std::pair<const std::string*, Val>> bindings;
  // The bound value of name, or nullptr.
  const Val* Find(std::string_view name) const {
    for (const auto& [n, v] : bindings) {
      if (*n == name) return &v;
    }
    return nullptr;
  }
};

namespace internal {
// The key under which a request context carries the current activation.
struct LocalActivationKey {
  const LocalActivation* activation = nullptr;
};
Error ArityMismatch(size_t want, size_t have);
const Error& ArityNotValidated();
Error ArgIndexOutOfRange(int64_t index, size_t len);
const Error& NoBody();
}  // namespace internal

// Links act to the activation ctx carries (if any) and returns a child of
// ctx that carries act.
Context PushLocalActivation(const Context& ctx, LocalActivation& act);

// The value bound to name by the innermost activation of ctx that binds it.
Result<Val> ResolveBinding(const Context& ctx, std::string_view name);

template <class K>
class LambdaExpression;

template <class K>
class LambdaActivation {
 public:
  explicit LambdaActivation(const LambdaExpression<K>* expr);

  // Stores v (Val() for no value) in slot index.
  Error SetArg(int64_t index, Val v) {
    if (index < 0 || static_cast<uint64_t>(index) >= args_.size()) {
      return internal::ArgIndexOutOfRange(index, args_.size());
    }
    args_[static_cast<size_t>(index)] = std::move(v);
    return {};
  }
  // False when the formal at index (below the number of formals) is "_".
  bool IsArgBound(size_t index) const;
  // Binds the slots to their formals and runs the body.
  Result<Val> Eval(K* tctx);
  // Clears the activation and gives it back to its expression's pool; the
  // caller no longer uses it.
  void Close();

  // The request context the body runs with (null while idle).
  const Context* Ctx() const { return ctx_ ? &*ctx_ : nullptr; }
  const std::vector<Val>& Args() const { return args_; }
  const LocalActivation& Activation() const { return activation_; }

 private:
  friend class LambdaExpression<K>;
  const LambdaExpression<K>* expr_;
  std::optional<Context> ctx_;
  std::vector<Val> args_;
  LocalActivation activation_;
};

// Closes an activation when it goes out of scope.
template <class K>
struct ActivationCloser {
  void operator()(LambdaActivation<K>* a) const { a->Close(); }
};
template <class K>
using ActivationPtr = std::unique_ptr<LambdaActivation<K>, ActivationCloser<K>>;

template <class K>
class LambdaExpression {
 public:
  using Body = std::function<Result<Val>(const Context&, K*)>;

  // A lambda whose body runs per evaluation (an empty body: "invalid
  // lambda: no body" at Eval).
  LambdaExpression(std::vector<std::string> formals, Body body)
      : formals_(std::move(formals)), body_(std::move(body)), pool_(MakeActivation()) {
    CountBound();
  }
  // A lambda whose body is the constant value.
  static std::shared_ptr<LambdaExpression> NewLiteral(std::vector<std::string> formals, Val value) {
    auto e = std::make_shared<LambdaExpression>(std::move(formals), Body());
    e->literal_ = std::move(value);
    e->is_literal_ = true;
    return e;
  }

  const std::vector<std::string>& Formals() const { return formals_; }
  bool IsLiteral() const { return is_literal_; }
  const Val& Literal() const { return literal_; }

  // Succeeds when n is the number of formals ("_" included) and records
  // whether it did: a later mismatch makes Activate fail again.
  Error ValidateArity(size_t n) const {
    bool ok = n == formals_.size();
    arity_validated_.store(ok);
    if (!ok) return internal::ArityMismatch(n, formals_.size());
    return {};
  }

  Result<ActivationPtr<K>> Activate(const Context& ctx) const {
    if (!arity_validated_.load()) return internal::ArityNotValidated();
    std::unique_ptr<LambdaActivation<K>> a = pool_.Get();
    a->ctx_.emplace(PushLocalActivation(ctx, a->activation_));
    return ActivationPtr<K>(a.release());
  }

 private:
  friend class LambdaActivation<K>;
  typename ObjectPool<LambdaActivation<K>>::New MakeActivation() {
    return [this] { return std::make_unique<LambdaActivation<K>>(this); };
  }
  void CountBound() {
    for (const auto& f : formals_) bound_ += f == "_" ? 0 : 1;
  }

  std::vector<std::string> formals_;
  Body body_;
  Val literal_;
  bool is_literal_ = false;
  size_t bound_ = 0;
  mutable ObjectPool<LambdaActivation<K>> pool_;
  mutable std::atomic<bool> arity_validated_{false};
};

template <class K>
using LambdaExpressionPtr = std::shared_ptr<const LambdaExpression<K>>;

template <class K>
LambdaActivation<K>::LambdaActivation(const LambdaExpression<K>* expr) : expr_(expr), args_(expr->formals_.size()) {
  activation_.bindings.reserve(expr->bound_);
}

template <class K>
bool LambdaActivation<K>::IsArgBound(size_t index) const {
  return expr_->formals_[index] != "_";
}

template <class K>
Result<Val> LambdaActivation<K>::Eval(K* tctx) {
  if (expr_->is_literal_) return expr_->literal_;
  if (!expr_->body_) return internal::NoBody();
  const auto& formals = expr_->formals_;
  for (size_t i = 0; i < formals.size(); ++i) {
    if (formals[i] == "_") continue;
    auto& b = activation_.bindings;
    auto it = std::find_if(b.begin(), b.end(), [&](const auto& e) { return *e.first == formals[i]; });
    if (it != b.end()) {
      it->second = args_[i];
    } else {
      b.emplace_back(&formals[i], args_[i]);
    }
  }
  return expr_->body_(*ctx_, tctx);
}

template <class K>
void LambdaActivation<K>::Close() {
  ctx_.reset();
  activation_.parent = nullptr;
  activation_.bindings.clear();
  for (Val& v : args_) v = Val();
  expr_->pool_.Put(std::unique_ptr<LambdaActivation<K>>(this));
}

}  // namespace quarnel::tsl::lambda
