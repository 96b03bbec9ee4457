// The functions statements call: each editor and converter is a Factory that
// declares its parameters in a table and creates the executable function
// from an argument record the binder filled.
//
//   const std::vector<ParamSpec> kSetParams = {{"Target", "Setter"}, {"Value", "Getter"}};
//   auto set = NewFactory<K>("set", kSetParams, [](const FunctionContext&, Arguments& a) {
//     auto target = a.Get<GetSetterPtr<K>>(0);
//     auto value = a.Get<GetterPtr<K>>(1);
//     return Result<ExprFunc<K>>(ExprFunc<K>([=](const Context& c, K* t) -> Result<Val> { ... }));
//   });
//
// Kind names: "string", "int64", "float64", "bool" (the constants), "Enum"
// (an int64), "Getter", "Setter", "GetSetter", the typed getter kinds
// ("StringGetter" ... "ByteSliceLikeGetter"), "PMapGetSetter",
// "PSliceGetSetter", "FunctionGetter" and "LambdaExpression", and lists of
// some of them, "[]E":
// "[]string", "[]int64", "[]float64", "[]uint8" (a bytes literal),
// "[]Getter" and the typed getter kinds but the Bool and ByteSliceLike ones.
// What a slot holds per kind is in Arguments below.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "tsl/getter.h"

namespace quarnel::component {
struct TelemetrySettings;
}

namespace quarnel::tsl {

// One declared parameter. Optional parameters stand after all required ones.
struct ParamSpec {
  std::string name;  // upper camel case: Target, ReplacementFormat
  std::string kind;
  bool optional = false;
};

// The argument record of one call: one slot per parameter, empty until the
// binder sets it. A slot holds, by kind: std::string ("string"), int64_t
// ("int64", "Enum"), double ("float64"), bool ("bool"), GetterPtr<K>
// ("Getter"), GetSetterPtr<K> ("Setter", "GetSetter"), the shared pointer of
// the typed contract (std::shared_ptr<const StringGetter<K>> ...),
// std::shared_ptr<const PMapGetSetter<K>> / PSliceGetSetter<K>, and
// StandardFunctionGetter<K> ("FunctionGetter"),
// lambda::LambdaExpressionPtr<K> ("LambdaExpression",
// tsl/internal/lambda/lambda.h), std::vector of the
// element's slot type for "[]E" (std::vector<uint8_t> for "[]uint8"),
// SliceGetter<K, E> for "SliceGetter[E]" (tsl/slice_getter.h).
class Arguments {
 public:
  explicit Arguments(const std::vector<ParamSpec>& params) : params_(&params), slots_(params.size()) {}

  const std::vector<ParamSpec>& Params() const { return *params_; }
  size_t Size() const { return slots_.size(); }
  bool Has(size_t i) const { return slots_[i].has_value(); }
  void Set(size_t i, std::any v) { slots_[i] = std::move(v); }
  const std::any& Slot(size_t i) const { return slots_[i]; }

  // The value of a set slot (throws std::bad_any_cast for another type).
  template <class T>
  const T& Get(size_t i) const {
    return std::any_cast<const T&>(slots_[i]);
  }
  // An optional parameter: nullopt when no argument filled it.
  template <class T>
  std::optional<T> GetOptional(size_t i) const {
    if (!Has(i)) return std::nullopt;
    return Get<T>(i);
  }

 private:
  const std::vector<ParamSpec>* params_;
  std::vector<std::any> slots_;
};

// What a factory gets besides its arguments: the component's settings, and
// for a function shared by every context (tsl/erased.h) the name %T prints
// for the context it was adapted to.
struct FunctionContext {
  std::shared_ptr<const component::TelemetrySettings> settings;
  Logger logger;
  std::string_view context_type_name = {};
};

// The context type of the functions shared by every context (tsl/erased.h).
struct ErasedContext;

template <class K>
using ExprFunc = std::function<Result<Val>(const Context&, K*)>;

// An executable function call.
template <class K>
class Expr {
 public:
  Expr() = default;
  explicit Expr(ExprFunc<K> f) : f_(std::move(f)) {}
  Result<Val> Eval(const Context& ctx, K* tctx) const { return f_(ctx, tctx); }
  explicit operator bool() const { return static_cast<bool>(f_); }

 private:
  ExprFunc<K> f_;
};

// A function's entry in the statement reference (docs/components/statements.md),
// kept in a table beside the factories of the file that declares the
// function. The reference's test runs every example on a small item and
// compares what it prints with `result`.
//
//   {"Concat", "Joins texts with a delimiter.", R"(Concat(["a", "b"], "-"))", R"("a-b")"}
//   {"delete_key", "Removes one key of a map.", R"(delete_key(attributes, "password"))",
//    R"({"user":"ann"})", "attributes"}
struct FunctionDoc {
  std::string_view name;
  std::string_view description;  // one line: what it does
  std::string_view example;      // a converter: a call; an editor: a statement
  std::string_view result;       // the call's value; an editor's: the value of `shows` afterwards
  std::string_view shows = {};   // an editor's: the path whose value `result` is
  std::string_view on = {};      // the example item of the context it runs on ("" the plain one)
};

// Optional settings of a factory.
struct FactoryOptions {
  // Admitted only while the function's feature gate is on.
  bool experimental = false;
};

template <class K>
class Factory {
 public:
  using CreateFunc = std::function<Result<ExprFunc<K>>(const FunctionContext&, Arguments*)>;

  Factory(std::string name, std::optional<std::vector<ParamSpec>> params, CreateFunc create,
          const FactoryOptions& opts = {})
      : name_(std::move(name)), params_(std::move(params)), create_(std::move(create)), opts_(opts) {}

  const std::string& Name() const { return name_; }
  // The parameter table; nullptr for a function that declares none (its
  // written arguments are not looked at).
  const std::vector<ParamSpec>* Params() const { return params_ ? &*params_ : nullptr; }
  bool Experimental() const { return opts_.experimental; }
  Result<ExprFunc<K>> CreateFunction(const FunctionContext& fctx, Arguments* args) const { return create_(fctx, args); }

 private:
  std::string name_;
  std::optional<std::vector<ParamSpec>> params_;
  CreateFunc create_;
  FactoryOptions opts_;
};

template <class K>
using FactoryPtr = std::shared_ptr<const Factory<K>>;

template <class K>
FactoryPtr<K> NewFactory(std::string name, std::optional<std::vector<ParamSpec>> params,
                         typename Factory<K>::CreateFunc create, const FactoryOptions& opts = {}) {
  return std::make_shared<Factory<K>>(std::move(name), std::move(params), std::move(create), opts);
}

// Function name to factory.
template <class K>
using FactoryMap = std::map<std::string, FactoryPtr<K>, std::less<>>;

// Builds the functions map from factories, keyed by their names; a name
// given twice is a programming error ("duplicate factory name: <name>").
template <class K>
FactoryMap<K> CreateFactoryMap(std::vector<FactoryPtr<K>> factories) {
  FactoryMap<K> m;
  for (auto& f : factories) {
    std::string name = f->Name();
    if (!m.emplace(name, std::move(f)).second) Misuse("duplicate factory name: " + name);
  }
  return m;
}

// The fixed value of a getter over a Like contract: (value, present,
// literal). A getter that is not literal, or fails, gives (T{}, false,
// false); a literal without a value (T{}, false, true).
template <class K, class T>
std::tuple<T, bool, bool> TryGetLiteralValue(const TypedGetter<K, std::optional<T>>& getter) {
  if (!IsLiteral(getter)) return {T{}, false, false};
  Result<std::optional<T>> r = getter.Get(BindingContext(), nullptr);
  if (!r.ok()) return {T{}, false, false};
  if (!*r) return {T{}, false, true};
  return {std::move(**r), true, true};
}

// A function named as an argument (a FunctionGetter parameter): creates
// that function at run time from an argument record the caller fills.
template <class K>
class StandardFunctionGetter {
 public:
  StandardFunctionGetter() = default;
  StandardFunctionGetter(FunctionContext fctx, FactoryPtr<K> fact) : fctx_(std::move(fctx)), fact_(std::move(fact)) {}

  // `values` holds one slot per parameter of the named function, in order.
  Result<Expr<K>> Get(std::vector<std::any> values) const {
    if (!fact_) return Error::New("undefined function");
    const std::vector<ParamSpec>* params = fact_->Params();
    size_t want = params ? params->size() : 0;
    if (values.size() != want) {
      return Errorf("incorrect number of arguments. Expected: {} Received: {}", want, values.size());
    }
    std::optional<Arguments> args;
    if (params) {
      args.emplace(*params);
      for (size_t i = 0; i < values.size(); ++i) args->Set(i, std::move(values[i]));
    }
    Result<ExprFunc<K>> f = fact_->CreateFunction(fctx_, args ? &*args : nullptr);
    if (!f.ok()) return Errorf("couldn't create function: {}", f.error());
    return Expr<K>(std::move(*f));
  }
  const FactoryPtr<K>& Fact() const { return fact_; }

 private:
  FunctionContext fctx_;
  FactoryPtr<K> fact_;
};

}  // namespace quarnel::tsl
