// Functions compiled once for every context: a factory over ErasedContext is
// adapted to a context type K by AdaptFactory<K>. The adapted factory has
// the same name, parameter table and experimental mark; its create function
// hands the erased one a record whose getters forward to the K getters the
// binder made, and its function passes the K item on as an ErasedContext
// pointer (the same address; the erased code never looks behind it).
//
//   FactoryPtr<ErasedContext> e = NewConcatFactory<ErasedContext>();
//   FactoryPtr<K> f = AdaptFactory<K>(e);
//
// Only functions that reach the item through their argument getters can be
// erased: parameter kinds are the constants, lists of constants, "Getter",
// "Setter", "GetSetter", the typed getter kinds, "PMapGetSetter",
// "PSliceGetSetter", "[]Getter", "[]StringGetter", and "SliceGetter[E]" of
// strings; another kind ("FunctionGetter", "LambdaExpression", other lists)
// is refused when the factory is adapted. A forwarding getter over a literal is a literal itself, so what a
// function folds at binding it still folds. The name %T prints for the
// context travels in FunctionContext::context_type_name.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tsl/functions.h"
#include "tsl/slice_getter.h"
#include "tsl/typed_getter.h"

namespace quarnel::tsl {

// Stands for every context type in the erased functions; never made.
struct ErasedContext {
  ErasedContext() = delete;
};

namespace erased {

template <class K>
ErasedContext* Erase(K* t) {
  return reinterpret_cast<ErasedContext*>(t);
}
template <class K>
K* Restore(ErasedContext* t) {
  return reinterpret_cast<K*>(t);
}

// The forwarding getters do not depend on K: each holds the K object as an
// opaque pointer and calls it through a thunk made per K (below), so their
// classes are compiled once (erased.cc) and a context adds only the thunks.
template <class T>
using GetThunk = Result<T> (*)(const void* inner, const Context& ctx, ErasedContext* t);
using SetThunk = Error (*)(const void* inner, const Context& ctx, ErasedContext* t, const Val& v);
template <class V>
using TypedSetThunk = Error (*)(const void* inner, const Context& ctx, ErasedContext* t, V v);

// A getter of TypedGetter<ErasedContext, T> over `inner`; a literal when
// `literal`. Instantiated in erased.cc for the value types of the getter
// kinds.
template <class T>
std::shared_ptr<const TypedGetter<ErasedContext, T>> NewForward(std::shared_ptr<const void> inner, bool literal,
                                                                GetThunk<T> get);
GetSetterPtr<ErasedContext> NewForwardGetSetter(std::shared_ptr<const void> inner, GetThunk<Val> get, SetThunk set);
std::shared_ptr<const PMapGetSetter<ErasedContext>> NewForwardPMapGetSetter(std::shared_ptr<const void> inner,
                                                                            GetThunk<PMapRef> get,
                                                                            TypedSetThunk<tcommon::Map> set);
std::shared_ptr<const PSliceGetSetter<ErasedContext>> NewForwardPSliceGetSetter(std::shared_ptr<const void> inner,
                                                                                GetThunk<PSliceRef> get,
                                                                                TypedSetThunk<tcommon::Slice> set);

template <class K, class G>
Result<typename G::ValueType> GetOf(const void* inner, const Context& ctx, ErasedContext* t) {
  return static_cast<const G*>(inner)->Get(ctx, Restore<K>(t));
}
template <class K>
Error SetOf(const void* inner, const Context& ctx, ErasedContext* t, const Val& v) {
  return static_cast<const GetSetter<K>*>(inner)->Set(ctx, Restore<K>(t), v);
}
template <class K, class G, class V>
Error TypedSetOf(const void* inner, const Context& ctx, ErasedContext* t, V v) {
  return static_cast<const G*>(inner)->Set(ctx, Restore<K>(t), std::move(v));
}

template <class K, class T>
std::shared_ptr<const TypedGetter<ErasedContext, T>> Forward(std::shared_ptr<const TypedGetter<K, T>> g) {
  if (!g) return nullptr;
  const bool literal = IsLiteral(*g);
  return NewForward<T>(std::move(g), literal, &GetOf<K, TypedGetter<K, T>>);
}

// How a slot of one kind, filled for K, is filled for ErasedContext.
using SlotForwarder = std::any (*)(const std::any&);

inline std::any CopySlot(const std::any& slot) { return slot; }

template <class K>
std::any ForwardGetSetterSlot(const std::any& slot) {
  auto g = std::any_cast<const GetSetterPtr<K>&>(slot);
  if (!g) return GetSetterPtr<ErasedContext>();
  return NewForwardGetSetter(std::move(g), &GetOf<K, GetSetter<K>>, &SetOf<K>);
}

template <class K>
std::any ForwardPMapSlot(const std::any& slot) {
  auto g = std::any_cast<const std::shared_ptr<const PMapGetSetter<K>>&>(slot);
  if (!g) return std::shared_ptr<const PMapGetSetter<ErasedContext>>();
  return NewForwardPMapGetSetter(std::move(g), &GetOf<K, PMapGetSetter<K>>,
                                 &TypedSetOf<K, PMapGetSetter<K>, tcommon::Map>);
}

template <class K>
std::any ForwardPSliceSlot(const std::any& slot) {
  auto g = std::any_cast<const std::shared_ptr<const PSliceGetSetter<K>>&>(slot);
  if (!g) return std::shared_ptr<const PSliceGetSetter<ErasedContext>>();
  return NewForwardPSliceGetSetter(std::move(g), &GetOf<K, PSliceGetSetter<K>>,
                                   &TypedSetOf<K, PSliceGetSetter<K>, tcommon::Slice>);
}

template <class K, class T>
struct OneSlot {
  static std::any Apply(const std::any& slot) {
    return Forward<K, T>(std::any_cast<const std::shared_ptr<const TypedGetter<K, T>>&>(slot));
  }
};

template <class K, class T>
struct ListSlot {
  static std::any Apply(const std::any& slot) {
    const auto& in = std::any_cast<const std::vector<std::shared_ptr<const TypedGetter<K, T>>>&>(slot);
    std::vector<std::shared_ptr<const TypedGetter<ErasedContext, T>>> out;
    out.reserve(in.size());
    for (const auto& g : in) out.push_back(Forward<K, T>(g));
    return out;
  }
};

template <class K, class T>
struct SliceGetterSlot {
  static std::any Apply(const std::any& slot) {
    using In = SliceGetter<K, TypedGetter<K, T>>;
    using Out = SliceGetter<ErasedContext, TypedGetter<ErasedContext, T>>;
    const In& in = std::any_cast<const In&>(slot);
    if (in.IsRuntime()) {
      // Each element comes as a literal getter; the K builder makes the
      // typed getter of it, which is then forwarded.
      typename Out::ElemBuilder build =
          [b = in.Builder()](GetterPtr<ErasedContext> elem) -> Result<typename Out::ElemPtr> {
        Result<Val> v = elem->Get(BindingContext(), nullptr);
        if (!v.ok()) return v.error();
        Result<typename In::ElemPtr> g = b(NewLiteral<K>(std::move(*v)));
        if (!g.ok()) return g.error();
        return Forward<K, T>(std::move(*g));
      };
      return Out(Forward<K, Val>(in.Runtime()), std::move(build), in.ElemName());
    }
    if (!in.Fixed()) return Out();
    std::vector<typename Out::ElemPtr> fixed;
    fixed.reserve(in.Fixed()->size());
    for (const auto& g : *in.Fixed()) fixed.push_back(Forward<K, T>(g));
    return Out(std::move(fixed));
  }
};

// The value type T of a getter kind name ("StringGetter" ...), as F<K, T>.
template <class K, template <class, class> class F>
SlotForwarder ByGetterKind(std::string_view kind) {
  if (kind == "Getter") return &F<K, Val>::Apply;
  if (kind == "StringGetter") return &F<K, Text>::Apply;
  if (kind == "StringLikeGetter") return &F<K, std::optional<Text>>::Apply;
  if (kind == "IntGetter") return &F<K, int64_t>::Apply;
  if (kind == "IntLikeGetter") return &F<K, std::optional<int64_t>>::Apply;
  if (kind == "FloatGetter") return &F<K, double>::Apply;
  if (kind == "FloatLikeGetter") return &F<K, std::optional<double>>::Apply;
  if (kind == "BoolGetter") return &F<K, bool>::Apply;
  if (kind == "BoolLikeGetter") return &F<K, std::optional<bool>>::Apply;
  if (kind == "DurationGetter") return &F<K, Duration>::Apply;
  if (kind == "TimeGetter") return &F<K, Time>::Apply;
  if (kind == "PMapGetter") return &F<K, PMapRef>::Apply;
  if (kind == "PSliceGetter") return &F<K, PSliceRef>::Apply;
  if (kind == "ByteSliceLikeGetter") return &F<K, std::optional<ByteSeq>>::Apply;
  return nullptr;
}

// Lists and run-time slices of the kinds the converters declare
// ("[]Getter", "[]StringGetter", "SliceGetter[StringGetter]",
// "SliceGetter[StringLikeGetter]"); a context pays only for these.
template <class K, template <class, class> class F>
SlotForwarder ByListKind(std::string_view kind) {
  if (kind == "Getter") return &F<K, Val>::Apply;
  if (kind == "StringGetter") return &F<K, Text>::Apply;
  if (kind == "StringLikeGetter") return &F<K, std::optional<Text>>::Apply;
  return nullptr;
}

template <class K>
SlotForwarder ForwarderOf(std::string_view kind) {
  std::string_view bare = kind.substr(0, kind.find('['));
  if (kind == "string" || kind == "int64" || kind == "float64" || kind == "bool" || kind == "Enum" ||
      kind == "[]string" || kind == "[]int64" || kind == "[]float64" || kind == "[]uint8") {
    return &CopySlot;
  }
  if (bare == "GetSetter" || bare == "Setter") return &ForwardGetSetterSlot<K>;
  if (bare == "PMapGetSetter") return &ForwardPMapSlot<K>;
  if (bare == "PSliceGetSetter") return &ForwardPSliceSlot<K>;
  if (kind.rfind("[]", 0) == 0) {
    std::string_view elem = kind.substr(2);
    return ByListKind<K, ListSlot>(elem.substr(0, elem.find('[')));
  }
  if (kind.rfind("SliceGetter[", 0) == 0 && kind.back() == ']') {
    std::string_view elem = kind.substr(12, kind.size() - 13);
    return ByListKind<K, SliceGetterSlot>(elem.substr(0, elem.find('[')));
  }
  return ByGetterKind<K, OneSlot>(bare);
}

// The part of the adapted create function that does not depend on K: the
// record over ErasedContext (`args` null: none), handed to `f`.
Result<ExprFunc<ErasedContext>> CreateErased(const Factory<ErasedContext>& f,
                                             const std::vector<SlotForwarder>& forwarders, FunctionContext fctx,
                                             const Arguments* args);

}  // namespace erased

// `f` for context K (see the top of this file); a parameter kind that cannot
// be forwarded is a programming error.
template <class K>
FactoryPtr<K> AdaptFactory(FactoryPtr<ErasedContext> f) {
  std::vector<erased::SlotForwarder> forwarders;
  if (const std::vector<ParamSpec>* params = f->Params()) {
    for (const ParamSpec& p : *params) {
      erased::SlotForwarder fw = erased::ForwarderOf<K>(p.kind);
      if (fw == nullptr) Misuse("function " + f->Name() + " cannot be shared by contexts: parameter kind " + p.kind);
      forwarders.push_back(fw);
    }
  }
  auto create = [f, forwarders = std::move(forwarders)](const FunctionContext& fctx,
                                                        Arguments* args) -> Result<ExprFunc<K>> {
    FunctionContext named = fctx;
    named.context_type_name = internal::ContextTypeName<K>();
    Result<ExprFunc<ErasedContext>> fn = erased::CreateErased(*f, forwarders, std::move(named), args);
    if (!fn.ok()) return fn.error();
    return ExprFunc<K>(
        [fn = std::move(*fn)](const Context& ctx, K* t) -> Result<Val> { return fn(ctx, erased::Erase<K>(t)); });
  };
  auto adapted = std::make_shared<Factory<K>>(f->Name(), f->Params() ? std::optional(*f->Params()) : std::nullopt,
                                              std::move(create), FactoryOptions{.experimental = f->Experimental()});
  return adapted;
}

// Every factory of `fs` adapted to K, in order.
template <class K>
std::vector<FactoryPtr<K>> AdaptFactories(const std::vector<FactoryPtr<ErasedContext>>& fs) {
  std::vector<FactoryPtr<K>> out;
  out.reserve(fs.size());
  for (const auto& f : fs) out.push_back(AdaptFactory<K>(f));
  return out;
}

}  // namespace quarnel::tsl
