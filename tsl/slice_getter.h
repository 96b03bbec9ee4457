// A list parameter whose elements are getters of one typed kind E and which
// may also take, where dynamic slice arguments are allowed, a path or a
// converter call that yields a list while processing. Kind names:
// "SliceGetter[StringGetter]", "SliceGetter[StringLikeGetter]" ... (the
// element kinds of "[]E" lists that are getters).
//
//   auto keys = args.Get<SliceGetter<K, StringGetter<K>>>(1);
//   Result<std::vector<std::shared_ptr<const StringGetter<K>>>> l = keys.Get(ctx, tctx);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "tsl/getter.h"

namespace quarnel::tsl {

namespace internal {
// Calls visit with each element of a list value as a plain value: attribute
// slices (or attribute values holding one) by element, plain lists and
// typed lists by element. False (and no error) for an absent list; "expected
// a slice, got ..." for anything else. visit returns an error, or whether to
// go on.
Result<bool> RangeListValue(const Val& v, const std::function<Result<bool>(Val)>& visit);
// The number of elements of a list value; nullopt when it is none.
std::optional<size_t> ListValueLen(const Val& v);
}  // namespace internal

template <class K, class E>
class SliceGetter {
 public:
  using ElemPtr = std::shared_ptr<const E>;
  // Turns one element getter into an E getter.
  using ElemBuilder = std::function<Result<ElemPtr>(GetterPtr<K>)>;

  SliceGetter() = default;
  explicit SliceGetter(std::vector<ElemPtr> fixed) : typed_values_(std::move(fixed)) {}
  SliceGetter(GetterPtr<K> runtime, ElemBuilder build, std::string elem_name)
      : runtime_(std::move(runtime)), build_(std::move(build)), elem_name_(std::move(elem_name)) {}

  // A literal source is resolved once, here: its list becomes the fixed list,
  // a literal nil no list at all (Range gives false).
  static Result<SliceGetter> FromSource(GetterPtr<K> source, ElemBuilder build, std::string elem_name) {
    SliceGetter sg(std::move(source), std::move(build), std::move(elem_name));
    if (!IsLiteral(*sg.runtime_)) return sg;
    std::vector<ElemPtr> fixed;
    Result<bool> listed = sg.Range(BindingContext(), nullptr, [&](const ElemPtr& e) {
      fixed.push_back(e);
      return true;
    });
    if (!listed.ok()) return listed.error();
    if (!*listed) return SliceGetter();
    return SliceGetter(std::move(fixed));
  }

  bool IsRuntime() const { return runtime_ != nullptr; }
  // What the getter was made of (tsl/erased.h forwards it).
  const GetterPtr<K>& Runtime() const { return runtime_; }
  const ElemBuilder& Builder() const { return build_; }
  const std::string& ElemName() const { return elem_name_; }
  const std::optional<std::vector<ElemPtr>>& Fixed() const { return typed_values_; }

  // (length, known): known only for a fixed list.
  std::pair<size_t, bool> Len() const {
    if (typed_values_) return {typed_values_->size(), true};
    return {0, false};
  }

  Result<std::vector<ElemPtr>> Get(const Context& ctx, K* tctx) const {
    if (!runtime_) return typed_values_.value_or(std::vector<ElemPtr>{});
    std::vector<ElemPtr> out;
    Result<bool> handled = Range(ctx, tctx, [&](const ElemPtr& e) {
      out.push_back(e);
      return true;
    });
    if (!handled.ok()) return handled.error();
    return out;
  }

  // Calls fn with each element until it returns false; whether there was a
  // list to walk.
  Result<bool> Range(const Context& ctx, K* tctx, const std::function<bool(const ElemPtr&)>& fn) const {
    if (!runtime_) {
      if (!typed_values_) return false;
      for (const auto& e : *typed_values_) {
        if (!fn(e)) break;
      }
      return true;
    }
    Result<Val> v = runtime_->Get(ctx, tctx);
    if (!v.ok()) return v.error();
    if (v->IsNil()) return false;
    return internal::RangeListValue(*v, [&](Val elem) -> Result<bool> {
      Result<ElemPtr> g = build_(NewLiteral<K>(std::move(elem)));
      if (!g.ok()) return g.error();
      if (!*g) return NewTypeError("expected slice item of type " + elem_name_ + ", got <nil>");
      return fn(*g);
    });
  }

 private:
  std::optional<std::vector<ElemPtr>> typed_values_;
  GetterPtr<K> runtime_;
  ElemBuilder build_;
  std::string elem_name_;
};

}  // namespace quarnel::tsl
