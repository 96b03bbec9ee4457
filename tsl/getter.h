// The contracts of the objects that bound expressions become, over the
// transform-context type K (one per context: log, span, data point ...):
//
// - Getter<K>: Get(ctx, tctx) -> Result<Val>; Setter<K>: Set(ctx, tctx, Val)
//   -> Error; GetSetter<K>: both. Paths bind to get-setters (the contexts
//   build StandardGetSetter), every other value to a getter.
// - The typed contracts that function parameters declare, TypedGetter<K, T>
//   for one result type T each: StringGetter (Text), StringLikeGetter
//   (optional Text), IntGetter, IntLikeGetter, FloatGetter, FloatLikeGetter,
//   BoolGetter, BoolLikeGetter, DurationGetter, TimeGetter, PMapGetter,
//   PSliceGetter, ByteSliceLikeGetter, PMapGetSetter, PSliceGetSetter. A Like
//   getter yields nullopt exactly when the expression yielded no value.
// - Literal<K, T>: a getter of any of these contracts whose value was fixed
//   at binding; GetLiteralValue finds that value so that callers compute once
//   what they would otherwise compute per item. (A literal over a Like
//   contract is the "optional literal": value and has-value flag.)
//
// tctx is the item being processed; it is null when a literal is evaluated
// at binding. Getters are immutable once built and are evaluated from many
// tasks at once; what they return as views (attribute maps and slices, folded
// literals) is shared and must be copied before it is changed.
//
// TypeError: a value of the wrong kind, always bare (never wrapped) in the
// typed getters, so that callers can tell it from other failures
// (IsTypeError searches the whole chain).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "tsl/val.h"
#include "tsl/value_limit.h"

namespace quarnel {
class Context;
}

namespace quarnel::tsl {

class TypeError : public ErrorBase {
 public:
  explicit TypeError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};
Error NewTypeError(std::string message);
// True when a TypeError is err or anywhere in its chain.
bool IsTypeError(const Error& err);

// Results of the typed contracts that carry content: each holds a Val of the
// named kind (so borrowed or inline content needs no heap).
struct Text {  // Str
  Val v;
  std::string_view View() const { return v.AsStr(); }
};
struct ByteSeq {  // Bytes
  Val v;
  std::span<const uint8_t> View() const { return v.AsBytes(); }
};
struct PMapRef {  // PMap
  Val v;
  tcommon::Map Map() const { return v.AsPMap(); }
};
struct PSliceRef {  // PSlice
  Val v;
  tcommon::Slice Slice() const { return v.AsPSlice(); }
};

template <class K, class T>
class TypedGetter {
 public:
  using ValueType = T;
  virtual ~TypedGetter() = default;
  virtual quarnel::Result<T> Get(const Context& ctx, K* tctx) const = 0;
};

template <class K>
using Getter = TypedGetter<K, Val>;
template <class K>
using StringGetter = TypedGetter<K, Text>;
template <class K>
using StringLikeGetter = TypedGetter<K, std::optional<Text>>;
template <class K>
using IntGetter = TypedGetter<K, int64_t>;
template <class K>
using IntLikeGetter = TypedGetter<K, std::optional<int64_t>>;
template <class K>
using FloatGetter = TypedGetter<K, double>;
template <class K>
using FloatLikeGetter = TypedGetter<K, std::optional<double>>;
template <class K>
using BoolGetter = TypedGetter<K, bool>;
template <class K>
using BoolLikeGetter = TypedGetter<K, std::optional<bool>>;
template <class K>
using DurationGetter = TypedGetter<K, Duration>;
template <class K>
using TimeGetter = TypedGetter<K, Time>;
template <class K>
using PMapGetter = TypedGetter<K, PMapRef>;
template <class K>
using PSliceGetter = TypedGetter<K, PSliceRef>;
template <class K>
using ByteSliceLikeGetter = TypedGetter<K, std::optional<ByteSeq>>;

template <class K>
using GetterPtr = std::shared_ptr<const Getter<K>>;

template <class K>
class Setter {
 public:
  virtual ~Setter() = default;
  virtual Error Set(const Context& ctx, K* tctx, const Val& v) const = 0;
};

template <class K>
class GetSetter : public Getter<K>, public Setter<K> {};

template <class K>
using GetSetterPtr = std::shared_ptr<const GetSetter<K>>;

template <class K>
class PMapGetSetter : public PMapGetter<K> {
 public:
  virtual Error Set(const Context& ctx, K* tctx, tcommon::Map m) const = 0;
};

template <class K>
class PSliceGetSetter : public PSliceGetter<K> {
 public:
  virtual Error Set(const Context& ctx, K* tctx, tcommon::Slice s) const = 0;
};

// A get-setter over two callables (what the contexts' paths bind to).
template <class K>
class StandardGetSetter final : public GetSetter<K> {
 public:
  using GetFunc = std::function<Result<Val>(const Context&, K*)>;
  using SetFunc = std::function<Error(const Context&, K*, const Val&)>;
  StandardGetSetter(GetFunc getter, SetFunc setter) : getter_(std::move(getter)), setter_(std::move(setter)) {}
  Result<Val> Get(const Context& ctx, K* tctx) const override { return getter_(ctx, tctx); }
  Error Set(const Context& ctx, K* tctx, const Val& v) const override { return setter_(ctx, tctx, v); }

 private:
  GetFunc getter_;
  SetFunc setter_;
};

// A get-setter that refuses to set a value past the size limit of the
// context (tsl/value_limit.h); what the editors' targets bind to.
template <class K>
class SizeCheckedGetSetter final : public GetSetter<K> {
 public:
  explicit SizeCheckedGetSetter(GetSetterPtr<K> inner) : inner_(std::move(inner)) {}
  Result<Val> Get(const Context& ctx, K* tctx) const override { return inner_->Get(ctx, tctx); }
  Error Set(const Context& ctx, K* tctx, const Val& v) const override {
    if (Error err = CheckValueSize(ctx, v)) return err;
    return inner_->Set(ctx, tctx, v);
  }

 private:
  GetSetterPtr<K> inner_;
};

// The marker of getters whose value is fixed: a getter is literal when it
// implements this.
class LiteralGetter {
 public:
  virtual ~LiteralGetter() = default;
  virtual void IsLiteral() const = 0;
};

template <class G>
bool IsLiteral(const G& getter) {
  return dynamic_cast<const LiteralGetter*>(&getter) != nullptr;
}

// A getter of the contract TypedGetter<K, T> with a fixed value; over a Like
// contract (T an optional) it is the optional literal.
template <class K, class T>
class Literal final : public TypedGetter<K, T>, public LiteralGetter {
 public:
  explicit Literal(T value) : value_(std::move(value)) {}
  quarnel::Result<T> Get(const Context&, K*) const override { return value_; }
  void IsLiteral() const override {}
  const T& value() const { return value_; }

 private:
  T value_;
};

template <class K, class T>
using OptionalLiteral = Literal<K, std::optional<T>>;

template <class K>
GetterPtr<K> NewLiteral(Val v) {
  return std::make_shared<const Literal<K, Val>>(std::move(v));
}

// The request context of evaluations at binding: Background.
const Context& BindingContext();

// The value of a literal getter (evaluated with the binding context and no
// transform context); nullopt when the getter is not literal or fails.
template <class K, class T>
std::optional<T> GetLiteralValue(const TypedGetter<K, T>& getter) {
  if (!IsLiteral(getter)) return std::nullopt;
  quarnel::Result<T> r = getter.Get(BindingContext(), nullptr);
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

}  // namespace quarnel::tsl
