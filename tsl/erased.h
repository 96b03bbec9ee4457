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
// "PSliceGetSetter", "[]E" lists of getters and "SliceGetter[E]"; another
// kind ("FunctionGetter", "LambdaExpression") is refused when the factory is
// adapted. A forwarding getter over a literal is a literal itself, so what a
// function folds at binding it still folds. The name %T prints for the
// context travels in FunctionContext::context_type_name.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// The item pointer seen from the other side (the same address).
template <class To, class From>
To* Cast(From* t) {
  return reinterpret_cast<To*>(t);
}

// A getter of contract TypedGetter<To, T> over a TypedGetter<From, T>.
template <class To, class From, class T>
class ForwardGetter : public TypedGetter<To, T> {
 public:
  explicit ForwardGetter(std::shared_ptr<const TypedGetter<From, T>> inner) : inner_(std::move(inner)) {}
  Result<T> Get(const Context& ctx, To* t) const override { return inner_->Get(ctx, Cast<From>(t)); }

 private:
  std::shared_ptr<const TypedGetter<From, T>> inner_;
};

template <class To, class From, class T>
class ForwardLiteral final : public ForwardGetter<To, From, T>, public LiteralGetter {
 public:
  using ForwardGetter<To, From, T>::ForwardGetter;
  void IsLiteral() const override {}
};

template <class To, class From, class T>
std::shared_ptr<const TypedGetter<To, T>> Forward(std::shared_ptr<const TypedGetter<From, T>> g) {
  if (!g) return nullptr;
  if (IsLiteral(*g)) return std::make_shared<const ForwardLiteral<To, From, T>>(std::move(g));
  return std::make_shared<const ForwardGetter<To, From, T>>(std::move(g));
}

template <class To, class From>
class ForwardGetSetter final : public GetSetter<To> {
 public:
  explicit ForwardGetSetter(GetSetterPtr<From> inner) : inner_(std::move(inner)) {}
  Result<Val> Get(const Context& ctx, To* t) const override { return inner_->Get(ctx, Cast<From>(t)); }
  Error Set(const Context& ctx, To* t, const Val& v) const override { return inner_->Set(ctx, Cast<From>(t), v); }

 private:
  GetSetterPtr<From> inner_;
};

template <class To, class From, template <class> class GS, class V>
class ForwardTypedGetSetter final : public GS<To> {
 public:
  using T = typename GS<From>::ValueType;
  explicit ForwardTypedGetSetter(std::shared_ptr<const GS<From>> inner) : inner_(std::move(inner)) {}
  Result<T> Get(const Context& ctx, To* t) const override { return inner_->Get(ctx, Cast<From>(t)); }
  Error Set(const Context& ctx, To* t, V v) const override { return inner_->Set(ctx, Cast<From>(t), std::move(v)); }

 private:
  std::shared_ptr<const GS<From>> inner_;
};

// How a slot of one kind, filled for `From`, is filled for `To`.
using SlotForwarder = std::any (*)(const std::any&);

inline std::any CopySlot(const std::any& slot) { return slot; }

template <class To, class From>
std::any ForwardGetSetterSlot(const std::any& slot) {
  auto g = std::any_cast<const GetSetterPtr<From>&>(slot);
  if (!g) return GetSetterPtr<To>();
  return GetSetterPtr<To>(std::make_shared<const ForwardGetSetter<To, From>>(std::move(g)));
}

template <class To, class From, template <class> class GS, class V>
std::any ForwardSetterSlot(const std::any& slot) {
  auto g = std::any_cast<const std::shared_ptr<const GS<From>>&>(slot);
  if (!g) return std::shared_ptr<const GS<To>>();
  return std::shared_ptr<const GS<To>>(std::make_shared<const ForwardTypedGetSetter<To, From, GS, V>>(std::move(g)));
}

template <class To, class From, class T>
struct OneSlot {
  static std::any Apply(const std::any& slot) {
    return Forward<To, From, T>(std::any_cast<const std::shared_ptr<const TypedGetter<From, T>>&>(slot));
  }
};

template <class To, class From, class T>
struct ListSlot {
  static std::any Apply(const std::any& slot) {
    const auto& in = std::any_cast<const std::vector<std::shared_ptr<const TypedGetter<From, T>>>&>(slot);
    std::vector<std::shared_ptr<const TypedGetter<To, T>>> out;
    out.reserve(in.size());
    for (const auto& g : in) out.push_back(Forward<To, From, T>(g));
    return out;
  }
};

template <class To, class From, class T>
struct SliceGetterSlot {
  static std::any Apply(const std::any& slot) {
    using In = SliceGetter<From, TypedGetter<From, T>>;
    using Out = SliceGetter<To, TypedGetter<To, T>>;
    const In& in = std::any_cast<const In&>(slot);
    if (in.IsRuntime()) {
      // Each element comes as a literal getter; the builder of the other
      // side makes the typed getter of it, which is then forwarded.
      typename Out::ElemBuilder build = [b = in.Builder()](GetterPtr<To> elem) -> Result<typename Out::ElemPtr> {
        Result<Val> v = elem->Get(BindingContext(), nullptr);
        if (!v.ok()) return v.error();
        Result<typename In::ElemPtr> g = b(NewLiteral<From>(std::move(*v)));
        if (!g.ok()) return g.error();
        return Forward<To, From, T>(std::move(*g));
      };
      return Out(Forward<To, From, Val>(in.Runtime()), std::move(build), in.ElemName());
    }
    if (!in.Fixed()) return Out();
    std::vector<typename Out::ElemPtr> fixed;
    fixed.reserve(in.Fixed()->size());
    for (const auto& g : *in.Fixed()) fixed.push_back(Forward<To, From, T>(g));
    return Out(std::move(fixed));
  }
};

// The value type T of a getter kind name ("StringGetter" ...), as F<To, From, T>.
template <class To, class From, template <class, class, class> class F>
SlotForwarder ByGetterKind(std::string_view kind) {
  if (kind == "Getter") return &F<To, From, Val>::Apply;
  if (kind == "StringGetter") return &F<To, From, Text>::Apply;
  if (kind == "StringLikeGetter") return &F<To, From, std::optional<Text>>::Apply;
  if (kind == "IntGetter") return &F<To, From, int64_t>::Apply;
  if (kind == "IntLikeGetter") return &F<To, From, std::optional<int64_t>>::Apply;
  if (kind == "FloatGetter") return &F<To, From, double>::Apply;
  if (kind == "FloatLikeGetter") return &F<To, From, std::optional<double>>::Apply;
  if (kind == "BoolGetter") return &F<To, From, bool>::Apply;
  if (kind == "BoolLikeGetter") return &F<To, From, std::optional<bool>>::Apply;
  if (kind == "DurationGetter") return &F<To, From, Duration>::Apply;
  if (kind == "TimeGetter") return &F<To, From, Time>::Apply;
  if (kind == "PMapGetter") return &F<To, From, PMapRef>::Apply;
  if (kind == "PSliceGetter") return &F<To, From, PSliceRef>::Apply;
  if (kind == "ByteSliceLikeGetter") return &F<To, From, std::optional<ByteSeq>>::Apply;
  return nullptr;
}

template <class To, class From>
SlotForwarder ForwarderOf(std::string_view kind) {
  std::string_view bare = kind.substr(0, kind.find('['));
  if (kind == "string" || kind == "int64" || kind == "float64" || kind == "bool" || kind == "Enum" ||
      kind == "[]string" || kind == "[]int64" || kind == "[]float64" || kind == "[]uint8") {
    return &CopySlot;
  }
  if (bare == "GetSetter" || bare == "Setter") return &ForwardGetSetterSlot<To, From>;
  if (bare == "PMapGetSetter") return &ForwardSetterSlot<To, From, PMapGetSetter, tcommon::Map>;
  if (bare == "PSliceGetSetter") return &ForwardSetterSlot<To, From, PSliceGetSetter, tcommon::Slice>;
  if (kind.rfind("[]", 0) == 0) {
    std::string_view elem = kind.substr(2);
    return ByGetterKind<To, From, ListSlot>(elem.substr(0, elem.find('[')));
  }
  if (kind.rfind("SliceGetter[", 0) == 0 && kind.back() == ']') {
    std::string_view elem = kind.substr(12, kind.size() - 13);
    return ByGetterKind<To, From, SliceGetterSlot>(elem.substr(0, elem.find('[')));
  }
  return ByGetterKind<To, From, OneSlot>(bare);
}

}  // namespace erased

// `f` (a factory over From) as a factory over To: same name, table and
// experimental mark; a parameter kind that cannot be forwarded is a
// programming error. (Either way: a factory of K over ErasedContext too.)
template <class To, class From>
FactoryPtr<To> Adapt(FactoryPtr<From> f) {
  std::vector<erased::SlotForwarder> forwarders;
  if (const std::vector<ParamSpec>* params = f->Params()) {
    for (const ParamSpec& p : *params) {
      erased::SlotForwarder fw = erased::ForwarderOf<From, To>(p.kind);
      if (fw == nullptr) Misuse("function " + f->Name() + " cannot be shared by contexts: parameter kind " + p.kind);
      forwarders.push_back(fw);
    }
  }
  auto create = [f, forwarders = std::move(forwarders)](const FunctionContext& fctx,
                                                        Arguments* args) -> Result<ExprFunc<To>> {
    FunctionContext inner_fctx = fctx;
    if constexpr (!std::is_same_v<To, ErasedContext>) inner_fctx.context_type_name = internal::ContextTypeName<To>();
    Result<ExprFunc<From>> fn = Error::New("");
    if (args == nullptr) {
      fn = f->CreateFunction(inner_fctx, nullptr);
    } else {
      // A record of another table is handed on empty: the function refuses
      // it by its table alone.
      Arguments out(args->Params());
      const std::vector<ParamSpec>* own = f->Params();
      bool same = own != nullptr && own->size() == args->Size();
      for (size_t i = 0; same && i < own->size(); ++i) {
        const ParamSpec& a = args->Params()[i];
        same = a.name == (*own)[i].name && a.kind == (*own)[i].kind && a.optional == (*own)[i].optional;
      }
      for (size_t i = 0; same && i < args->Size(); ++i) {
        if (args->Has(i)) out.Set(i, forwarders[i](args->Slot(i)));
      }
      fn = f->CreateFunction(inner_fctx, &out);
    }
    if (!fn.ok()) return fn.error();
    return ExprFunc<To>(
        [fn = std::move(*fn)](const Context& ctx, To* t) -> Result<Val> { return fn(ctx, erased::Cast<From>(t)); });
  };
  auto adapted = std::make_shared<Factory<To>>(f->Name(), f->Params() ? std::optional(*f->Params()) : std::nullopt,
                                               std::move(create));
  if (f->Experimental()) adapted->SetExperimental();
  return adapted;
}

// A factory of the shared functions for context K (see the top of this
// file); a parameter kind that cannot be forwarded is a programming error.
template <class K>
FactoryPtr<K> AdaptFactory(FactoryPtr<ErasedContext> f) {
  return Adapt<K, ErasedContext>(std::move(f));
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
