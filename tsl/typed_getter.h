// The standard typed getters: an argument's getter wrapped so that a
// function receives a value of the kind its parameter declares.
//
// Strict getters (String, Int, Float, Bool, Time, Duration, PMap, PSlice)
// take their own kind or an attribute value of the matching kind and answer
// anything else with a bare TypeError ("expected string but got nil",
// "expected string but got Int" for an attribute value of another kind,
// "expected string but got int64" for any other value). Like getters
// (StringLike, IntLike, FloatLike, BoolLike, ByteSliceLike) convert by the
// tables of the Coerce* functions below and yield nullopt for no value.
//
// A failing argument getter gives "error getting value in %T: %w" (%T the
// typed getter's class). A typed getter over a literal is folded when it is
// made: the conversion runs once, its error fails the binding, and the result
// is a Literal holding the converted value. A folded map or slice is marked
// read-only: it is shared by every evaluation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "tsl/getter.h"

namespace quarnel::tsl {

// The conversions, one per typed getter, applied to what the argument
// yielded. They never wrap their errors.
Result<Text> CoerceString(const Val& v);
Result<int64_t> CoerceInt(const Val& v);
Result<double> CoerceFloat(const Val& v);
Result<bool> CoerceBool(const Val& v);
Result<Time> CoerceTime(const Val& v);
Result<Duration> CoerceDuration(const Val& v);
// Attribute maps and Map values as views; a plain map becomes a new map.
Result<PMapRef> CoercePMap(const Val& v);
// Attribute slices and Slice values as views; plain lists and typed lists
// (but not of 8-bit integers) become a new slice.
Result<PSliceRef> CoercePSlice(const Val& v);
// Texts as they are, attribute values by their text form, attribute maps and
// slices as the JSON of their plain form, bytes as lowercase hexadecimal,
// anything else as its JSON text ("unsupported type: %T" when it has none).
Result<std::optional<Text>> CoerceStringLike(const Val& v);
// int64, bool (1/0), float64 truncated toward zero (NaN, infinities and
// values outside the int64 range give the smallest int64), integer texts.
Result<std::optional<int64_t>> CoerceIntLike(const Val& v);
Result<std::optional<double>> CoerceFloatLike(const Val& v);
Result<std::optional<bool>> CoerceBoolLike(const Val& v);
// Bytes as they are, texts as their bytes, int64 and float64 as 8 bytes most
// significant first, bool as one byte.
Result<std::optional<ByteSeq>> CoerceByteSliceLike(const Val& v);

// Text parsing of the Like getters; failures name the operation, quote the
// text and give the reason: `parse int "12.5": invalid syntax`,
// `parse int "9223372036854775808": value out of range`.
// Integers: optional sign, decimal digits only.
Result<int64_t> ParseIntText(std::string_view s);
// Floats: decimal or hexadecimal (with a mandatory p exponent) mantissas,
// underscores between digits, inf, infinity and nan in any case.
Result<double> ParseFloatText(std::string_view s);
// "1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False".
Result<bool> ParseBoolText(std::string_view s);

// float64 truncated toward zero into int64; NaN, the infinities and values
// outside the int64 range give the smallest int64.
int64_t TruncateToInt64(double f);

// A new attribute slice from a typed list (string, bool, float64, float32
// and the integers but the 8-bit ones); nullopt for element types it does
// not take.
std::optional<PSliceRef> NewPSliceFrom(const TypedList& list);

namespace internal {

// The name %T prints for K: K::kTypeName when K declares it.
template <class K>
constexpr std::string_view ContextTypeName() {
  if constexpr (requires { K::kTypeName; }) {
    return K::kTypeName;
  } else {
    return "any";
  }
}

template <class T, Result<T> (*Coerce)(const Val&)>
struct Coercion {
  using Type = T;
  static Result<T> Apply(const Val& v) { return Coerce(v); }
};

}  // namespace internal

// C: a coercion (internal::Coercion) and the class name %T prints.
template <class K, class C>
class StandardTypedGetter final : public TypedGetter<K, typename C::Type> {
 public:
  using T = typename C::Type;
  explicit StandardTypedGetter(GetterPtr<K> getter) : getter_(std::move(getter)) {}

  Result<T> Get(const Context& ctx, K* tctx) const override {
    Result<Val> r = getter_->Get(ctx, tctx);
    if (!r.ok()) return Errorf("error getting value in {}: {}", TypeName(), r.error());
    return C::Apply(*r);
  }
  static std::string TypeName() { return fmt::format("tsl.{}[{}]", C::kName, internal::ContextTypeName<K>()); }
  const GetterPtr<K>& Inner() const { return getter_; }

 private:
  GetterPtr<K> getter_;
};

namespace internal {
#define QUARNEL_TSL_COERCION(Name, T, Fn)                                \
  struct Name##Coercion : Coercion<T, Fn> {                              \
    static constexpr std::string_view kName = "Standard" #Name "Getter"; \
  }
QUARNEL_TSL_COERCION(String, Text, CoerceString);
QUARNEL_TSL_COERCION(StringLike, std::optional<Text>, CoerceStringLike);
QUARNEL_TSL_COERCION(Int, int64_t, CoerceInt);
QUARNEL_TSL_COERCION(IntLike, std::optional<int64_t>, CoerceIntLike);
QUARNEL_TSL_COERCION(Float, double, CoerceFloat);
QUARNEL_TSL_COERCION(FloatLike, std::optional<double>, CoerceFloatLike);
QUARNEL_TSL_COERCION(Bool, bool, CoerceBool);
QUARNEL_TSL_COERCION(BoolLike, std::optional<bool>, CoerceBoolLike);
QUARNEL_TSL_COERCION(Duration, Duration, CoerceDuration);
QUARNEL_TSL_COERCION(Time, Time, CoerceTime);
QUARNEL_TSL_COERCION(PMap, PMapRef, CoercePMap);
QUARNEL_TSL_COERCION(PSlice, PSliceRef, CoercePSlice);
QUARNEL_TSL_COERCION(ByteSliceLike, std::optional<ByteSeq>, CoerceByteSliceLike);
#undef QUARNEL_TSL_COERCION

// Wraps getter; folds it into a Literal when getter is literal.
template <class K, class C>
Result<std::shared_ptr<const TypedGetter<K, typename C::Type>>> NewTyped(GetterPtr<K> getter) {
  using T = typename C::Type;
  const bool literal = IsLiteral(*getter);
  auto typed = std::make_shared<const StandardTypedGetter<K, C>>(std::move(getter));
  if (!literal) return std::shared_ptr<const TypedGetter<K, T>>(std::move(typed));
  Result<T> r = typed->Get(BindingContext(), nullptr);
  if (!r.ok()) return r.error();
  // A folded map or slice is shared by every evaluation and task: a write
  // into it is refused ("invalid access to shared data"), not a race.
  if constexpr (std::is_same_v<T, PMapRef>) {
    r->Map().GetState()->MarkReadOnly();
  } else if constexpr (std::is_same_v<T, PSliceRef>) {
    r->Slice().GetState()->MarkReadOnly();
  }
  return std::shared_ptr<const TypedGetter<K, T>>(std::make_shared<const Literal<K, T>>(std::move(*r)));
}
}  // namespace internal

template <class K>
using StandardStringGetter = StandardTypedGetter<K, internal::StringCoercion>;
template <class K>
using StandardStringLikeGetter = StandardTypedGetter<K, internal::StringLikeCoercion>;
template <class K>
using StandardIntGetter = StandardTypedGetter<K, internal::IntCoercion>;
template <class K>
using StandardIntLikeGetter = StandardTypedGetter<K, internal::IntLikeCoercion>;
template <class K>
using StandardFloatGetter = StandardTypedGetter<K, internal::FloatCoercion>;
template <class K>
using StandardFloatLikeGetter = StandardTypedGetter<K, internal::FloatLikeCoercion>;
template <class K>
using StandardBoolGetter = StandardTypedGetter<K, internal::BoolCoercion>;
template <class K>
using StandardBoolLikeGetter = StandardTypedGetter<K, internal::BoolLikeCoercion>;
template <class K>
using StandardDurationGetter = StandardTypedGetter<K, internal::DurationCoercion>;
template <class K>
using StandardTimeGetter = StandardTypedGetter<K, internal::TimeCoercion>;
template <class K>
using StandardPMapGetter = StandardTypedGetter<K, internal::PMapCoercion>;
template <class K>
using StandardPSliceGetter = StandardTypedGetter<K, internal::PSliceCoercion>;
template <class K>
using StandardByteSliceLikeGetter = StandardTypedGetter<K, internal::ByteSliceLikeCoercion>;

template <class K>
Result<std::shared_ptr<const StringGetter<K>>> NewStandardStringGetter(GetterPtr<K> g) {
  return internal::NewTyped<K, internal::StringCoercion>(std::move(g));
}
template <class K>
Result<std::shared_ptr<const StringLikeGetter<K>>> NewStandardStringLikeGetter(GetterPtr<K> g) {
  return internal::NewTyped<K, internal::StringLikeCoercion>(std::move(g));
}
template <class K>
Result<std::shared_ptr<const IntGetter<K>>> NewStandardIntGetter(GetterPtr<K> g) {
  return internal::NewTyped<K, internal::IntCoercion>(std::move(g));
}
template <class K>
Result<std::shared_ptr<const IntLikeGetter<K>>> NewStandardIntLikeGetter(GetterPtr<K> g) {
  return internal::NewTyped<K, internal::IntLikeCoercion>(std::move(g));
}
template <class K>
Result<std::shared_ptr<const FloatGetter<K>>> NewStandardFloatGetter(GetterPtr<K> g) {
  return internal::NewTyped<K, internal::FloatCoercion>(std::move(g));
}
template <class K>
Result<std::shared_ptr<const FloatLikeGetter<K>>> NewStandardFloatLikeGetter(GetterPtr<K> g) {
  return internal::NewTyped<K, internal::FloatLikeCoercion>(std::move(g));
}
template <class K>
Result<std::shared_ptr<const BoolGetter<K>>> NewStandardBoolGetter(GetterPtr<K> g) {
  return internal::NewTyped<K, internal::BoolCoercion>(std::move(g));
}
template <class K>
Result<std::shared_ptr<const BoolLikeGetter<K>>> NewStandardBoolLikeGetter(GetterPtr<K> g) {
  return internal::NewTyped<K, internal::BoolLikeCoercion>(std::move(g));
}
template <class K>
Result<std::shared_ptr<const DurationGetter<K>>> NewStandardDurationGetter(GetterPtr<K> g) {
  return internal::NewTyped<K, internal::DurationCoercion>(std::move(g));
}
template <class K>
Result<std::shared_ptr<const TimeGetter<K>>> NewStandardTimeGetter(GetterPtr<K> g) {
  return internal::NewTyped<K, internal::TimeCoercion>(std::move(g));
}
template <class K>
Result<std::shared_ptr<const PMapGetter<K>>> NewStandardPMapGetter(GetterPtr<K> g) {
  return internal::NewTyped<K, internal::PMapCoercion>(std::move(g));
}
template <class K>
Result<std::shared_ptr<const PSliceGetter<K>>> NewStandardPSliceGetter(GetterPtr<K> g) {
  return internal::NewTyped<K, internal::PSliceCoercion>(std::move(g));
}
template <class K>
Result<std::shared_ptr<const ByteSliceLikeGetter<K>>> NewStandardByteSliceLikeGetter(GetterPtr<K> g) {
  return internal::NewTyped<K, internal::ByteSliceLikeCoercion>(std::move(g));
}

// Get through the typed map getter, Set through the path's own setter with
// the map as an attribute-map value.
template <class K>
class StandardPMapGetSetter final : public PMapGetSetter<K> {
 public:
  StandardPMapGetSetter(std::shared_ptr<const PMapGetter<K>> getter, GetSetterPtr<K> setter)
      : getter_(std::move(getter)), setter_(std::move(setter)) {}
  Result<PMapRef> Get(const Context& ctx, K* tctx) const override { return getter_->Get(ctx, tctx); }
  Error Set(const Context& ctx, K* tctx, tcommon::Map m) const override {
    return setter_->Set(ctx, tctx, Val::OfPMap(m));
  }

 private:
  std::shared_ptr<const PMapGetter<K>> getter_;
  GetSetterPtr<K> setter_;
};

template <class K>
class StandardPSliceGetSetter final : public PSliceGetSetter<K> {
 public:
  StandardPSliceGetSetter(std::shared_ptr<const PSliceGetter<K>> getter, GetSetterPtr<K> setter)
      : getter_(std::move(getter)), setter_(std::move(setter)) {}
  Result<PSliceRef> Get(const Context& ctx, K* tctx) const override { return getter_->Get(ctx, tctx); }
  Error Set(const Context& ctx, K* tctx, tcommon::Slice s) const override {
    return setter_->Set(ctx, tctx, Val::OfPSlice(s));
  }

 private:
  std::shared_ptr<const PSliceGetter<K>> getter_;
  GetSetterPtr<K> setter_;
};

template <class K>
Result<std::shared_ptr<const PMapGetSetter<K>>> NewStandardPMapGetSetter(GetSetterPtr<K> gs) {
  auto g = NewStandardPMapGetter<K>(gs);
  if (!g.ok()) return g.error();
  return std::shared_ptr<const PMapGetSetter<K>>(
      std::make_shared<const StandardPMapGetSetter<K>>(std::move(*g), std::move(gs)));
}

template <class K>
Result<std::shared_ptr<const PSliceGetSetter<K>>> NewStandardPSliceGetSetter(GetSetterPtr<K> gs) {
  auto g = NewStandardPSliceGetter<K>(gs);
  if (!g.ok()) return g.error();
  return std::shared_ptr<const PSliceGetSetter<K>>(
      std::make_shared<const StandardPSliceGetSetter<K>>(std::move(*g), std::move(gs)));
}

}  // namespace quarnel::tsl
