#include "tsl/erased.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quarnel::tsl::erased {

namespace {

template <class T>
class ErasedForwardGetter : public TypedGetter<ErasedContext, T> {
 public:
  ErasedForwardGetter(std::shared_ptr<const void> inner, GetThunk<T> get) : inner_(std::move(inner)), get_(get) {}
  Result<T> Get(const Context& ctx, ErasedContext* t) const override { return get_(inner_.get(), ctx, t); }

 private:
  std::shared_ptr<const void> inner_;
  GetThunk<T> get_;
};

template <class T>
class ErasedForwardLiteral final : public ErasedForwardGetter<T>, public LiteralGetter {
 public:
  using ErasedForwardGetter<T>::ErasedForwardGetter;
  void IsLiteral() const override {}
};

class ErasedForwardGetSetter final : public GetSetter<ErasedContext> {
 public:
  ErasedForwardGetSetter(std::shared_ptr<const void> inner, GetThunk<Val> get, SetThunk set)
      : inner_(std::move(inner)), get_(get), set_(set) {}
  Result<Val> Get(const Context& ctx, ErasedContext* t) const override { return get_(inner_.get(), ctx, t); }
  Error Set(const Context& ctx, ErasedContext* t, const Val& v) const override { return set_(inner_.get(), ctx, t, v); }

 private:
  std::shared_ptr<const void> inner_;
  GetThunk<Val> get_;
  SetThunk set_;
};

template <template <class> class GS, class V>
class ErasedForwardTypedGetSetter final : public GS<ErasedContext> {
 public:
  using T = typename GS<ErasedContext>::ValueType;
  ErasedForwardTypedGetSetter(std::shared_ptr<const void> inner, GetThunk<T> get, TypedSetThunk<V> set)
      : inner_(std::move(inner)), get_(get), set_(set) {}
  Result<T> Get(const Context& ctx, ErasedContext* t) const override { return get_(inner_.get(), ctx, t); }
  Error Set(const Context& ctx, ErasedContext* t, V v) const override {
    return set_(inner_.get(), ctx, t, std::move(v));
  }

 private:
  std::shared_ptr<const void> inner_;
  GetThunk<T> get_;
  TypedSetThunk<V> set_;
};

}  // namespace

template <class T>
std::shared_ptr<const TypedGetter<ErasedContext, T>> NewForward(std::shared_ptr<const void> inner, bool literal,
                                                                GetThunk<T> get) {
  if (literal) return std::make_shared<const ErasedForwardLiteral<T>>(std::move(inner), get);
  return std::make_shared<const ErasedForwardGetter<T>>(std::move(inner), get);
}

#define QUARNEL_TSL_ERASED_FORWARD(T)                                                                            \
  template std::shared_ptr<const TypedGetter<ErasedContext, T>> NewForward<T>(std::shared_ptr<const void>, bool, \
                                                                              GetThunk<T>)
QUARNEL_TSL_ERASED_FORWARD(Val);
QUARNEL_TSL_ERASED_FORWARD(Text);
QUARNEL_TSL_ERASED_FORWARD(std::optional<Text>);
QUARNEL_TSL_ERASED_FORWARD(int64_t);
QUARNEL_TSL_ERASED_FORWARD(std::optional<int64_t>);
QUARNEL_TSL_ERASED_FORWARD(double);
QUARNEL_TSL_ERASED_FORWARD(std::optional<double>);
QUARNEL_TSL_ERASED_FORWARD(bool);
QUARNEL_TSL_ERASED_FORWARD(std::optional<bool>);
QUARNEL_TSL_ERASED_FORWARD(Duration);
QUARNEL_TSL_ERASED_FORWARD(Time);
QUARNEL_TSL_ERASED_FORWARD(PMapRef);
QUARNEL_TSL_ERASED_FORWARD(PSliceRef);
QUARNEL_TSL_ERASED_FORWARD(std::optional<ByteSeq>);
#undef QUARNEL_TSL_ERASED_FORWARD

GetSetterPtr<ErasedContext> NewForwardGetSetter(std::shared_ptr<const void> inner, GetThunk<Val> get, SetThunk set) {
  return std::make_shared<const ErasedForwardGetSetter>(std::move(inner), get, set);
}

std::shared_ptr<const PMapGetSetter<ErasedContext>> NewForwardPMapGetSetter(std::shared_ptr<const void> inner,
                                                                            GetThunk<PMapRef> get,
                                                                            TypedSetThunk<tcommon::Map> set) {
  return std::make_shared<const ErasedForwardTypedGetSetter<PMapGetSetter, tcommon::Map>>(std::move(inner), get, set);
}

std::shared_ptr<const PSliceGetSetter<ErasedContext>> NewForwardPSliceGetSetter(std::shared_ptr<const void> inner,
                                                                                GetThunk<PSliceRef> get,
                                                                                TypedSetThunk<tcommon::Slice> set) {
  return std::make_shared<const ErasedForwardTypedGetSetter<PSliceGetSetter, tcommon::Slice>>(std::move(inner), get,
                                                                                              set);
}

Result<ExprFunc<ErasedContext>> CreateErased(const Factory<ErasedContext>& f,
                                             const std::vector<SlotForwarder>& forwarders, FunctionContext fctx,
                                             const Arguments* args) {
  if (args == nullptr) return f.CreateFunction(fctx, nullptr);
  // A record of another table is handed on empty: the function refuses it
  // by its table alone.
  Arguments out(args->Params());
  const std::vector<ParamSpec>* own = f.Params();
  bool same = own != nullptr && own->size() == args->Size();
  for (size_t i = 0; same && i < own->size(); ++i) {
    const ParamSpec& a = args->Params()[i];
    same = a.name == (*own)[i].name && a.kind == (*own)[i].kind && a.optional == (*own)[i].optional;
  }
  for (size_t i = 0; same && i < args->Size(); ++i) {
    if (args->Has(i)) out.Set(i, forwarders[i](args->Slot(i)));
  }
  return f.CreateFunction(fctx, &out);
}

}  // namespace quarnel::tsl::erased
