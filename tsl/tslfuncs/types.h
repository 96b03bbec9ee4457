// The type conversion and type test converters.
//
//   NewBoolFactory<K>()      Bool(target)      BoolLikeGetter: boolean or null
//   NewDoubleFactory<K>()    Double(target)    FloatLikeGetter: double or null
//   NewIntFactory<K>()       Int(target)       as IntLikeGetter: int64 or null
//   NewStringFactory<K>()    String(target)    StringLikeGetter: string or null
//   NewIsBoolFactory<K>()    IsBool(target)    BoolGetter would accept it
//   NewIsDoubleFactory<K>()  IsDouble(target)  FloatGetter would accept it
//   NewIsIntFactory<K>()     IsInt(target)     IntGetter would accept it
//   NewIsStringFactory<K>()  IsString(target)  StringGetter would accept it
//   NewIsMapFactory<K>()     IsMap(target)     PMapGetter would accept it
//   NewIsListFactory<K>()    IsList(target)
//   NewIsEmptyFactory<K>()   IsEmpty(target)
//   NewLenFactory<K>()       Len(target)
//   NewLogFactory<K>()       Log(target)       natural logarithm
//
// The conversions are the Like getters' (tsl/typed_getter.h), with one
// difference: Int of a double that is NaN or lies outside the int64 range
// fails ("Int: cannot convert NaN to int64", "... 1e+300 ...") instead of
// answering the smallest int64, since no integer stands for it. The tests
// answer false for a value the strict getter refuses with a bare TypeError
// and pass every other error on. Int and the five strict tests declare a
// plain Getter and apply the typed getter's conversion per call: the binder
// converts a typed getter over a literal when the statement is built, which
// would refuse IsInt(1.0) instead of answering false and would hand Int an
// already truncated double. String of a map or list is its JSON text,
// nested at most kMaxValueDepth levels (tsl/val.h), the bound every walk
// over values shares.
//
// Own errors: "Len: unsupported target type %T. target must be ...",
// "invalid input: <nil>", "invalid input: expected number greater than zero
// but got %v".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tsl/functions.h"
#include "tsl/tslfuncs/record_check.h"
#include "tsl/typed_getter.h"

namespace quarnel::tsl::tslfuncs {

// {{"Target", kind}}: the one parameter of each converter here.
const std::vector<ParamSpec>& TargetParams(std::string_view kind);

// What a Like getter's optional result gives: the value, or null.
Val OptionalBool(const std::optional<bool>& b);
Val OptionalDouble(const std::optional<double>& f);
Val OptionalText(const std::optional<Text>& s);
// The Int conversion of what the argument yielded.
Result<Val> IntOfValue(const Val& v);
// A strict getter's outcome as a test result: true, false for a bare
// TypeError, or the error.
Result<Val> TypeTestResult(const Error& err);
bool IsListValue(const Val& v);
bool IsEmptyValue(const Val& v);
Result<Val> LenOf(const Val& v);
Result<Val> LogOf(const std::optional<double>& f);

namespace internal {

// The name %T prints for the context of a function created with fctx.
template <class K>
std::string_view ContextNameOf(const FunctionContext& fctx) {
  if constexpr (std::is_same_v<K, ErasedContext>) {
    return fctx.context_type_name;
  } else {
    return tsl::internal::ContextTypeName<K>();
  }
}

// A converter of one typed argument whose result `compute` makes from the
// getter's result.
template <class K, class G, class F>
FactoryPtr<K> NewOneArgFactory(std::string name, std::string_view kind, F compute) {
  return NewFactory<K>(name, TargetParams(kind),
                       [name, kind, compute](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
                         if (Error e = CheckArguments(a, TargetParams(kind), name)) return e;
                         auto g = a->Get<std::shared_ptr<const G>>(0);
                         return ExprFunc<K>([g, compute](const Context& c, K* t) -> Result<Val> {
                           auto r = g->Get(c, t);
                           if (!r.ok()) return r.error();
                           return compute(*r);
                         });
                       });
}

// A type test: what the strict getter of coercion C would say, asked at
// every call. The argument is read as a plain Getter because the binder
// checks a typed getter over a literal when the statement is built, and a
// test must answer false for a literal of another kind (IsInt(1.0)), not
// refuse the statement. A failing argument fails as it would through the
// typed getter.
template <class K, class C>
FactoryPtr<K> NewTypeTestFactory(std::string name) {
  return NewFactory<K>(
      name, TargetParams("Getter"), [name](const FunctionContext& fctx, Arguments* a) -> Result<ExprFunc<K>> {
        if (Error e = CheckArguments(a, TargetParams("Getter"), name)) return e;
        auto g = a->Get<GetterPtr<K>>(0);
        return ExprFunc<K>([g, context = ContextNameOf<K>(fctx)](const Context& c, K* t) -> Result<Val> {
          Result<Val> v = g->Get(c, t);
          if (!v.ok()) return Errorf("error getting value in tsl.{}[{}]: {}", C::kName, context, v.error());
          auto r = C::Apply(*v);
          return TypeTestResult(r.ok() ? Error() : r.error());
        });
      });
}

}  // namespace internal

template <class K>
FactoryPtr<K> NewBoolFactory() {
  return internal::NewOneArgFactory<K, BoolLikeGetter<K>>("Bool", "BoolLikeGetter", OptionalBool);
}

template <class K>
FactoryPtr<K> NewDoubleFactory() {
  return internal::NewOneArgFactory<K, FloatLikeGetter<K>>("Double", "FloatLikeGetter", OptionalDouble);
}

// Int reads its argument as a plain Getter and converts it itself, the
// IntLikeGetter's conversion but for doubles without an int64 counterpart:
// the typed getter would have truncated them already (and, over a literal,
// when the statement is built).
template <class K>
FactoryPtr<K> NewIntFactory() {
  return NewFactory<K>(
      "Int", TargetParams("Getter"), [](const FunctionContext& fctx, Arguments* a) -> Result<ExprFunc<K>> {
        if (Error e = CheckArguments(a, TargetParams("Getter"), "Int")) return e;
        auto g = a->Get<GetterPtr<K>>(0);
        if (std::optional<Val> fixed = GetLiteralValue(*g)) {
          Result<Val> v = IntOfValue(*fixed);
          if (!v.ok()) return v.error();
          return ExprFunc<K>([v = *v](const Context&, K*) -> Result<Val> { return v; });
        }
        return ExprFunc<K>([g, context = internal::ContextNameOf<K>(fctx)](const Context& c, K* t) -> Result<Val> {
          Result<Val> v = g->Get(c, t);
          if (!v.ok()) {
            return Errorf("error getting value in tsl.{}[{}]: {}", tsl::internal::IntLikeCoercion::kName, context,
                          v.error());
          }
          return IntOfValue(*v);
        });
      });
}

template <class K>
FactoryPtr<K> NewStringFactory() {
  return internal::NewOneArgFactory<K, StringLikeGetter<K>>("String", "StringLikeGetter", OptionalText);
}

template <class K>
FactoryPtr<K> NewIsBoolFactory() {
  return internal::NewTypeTestFactory<K, tsl::internal::BoolCoercion>("IsBool");
}
template <class K>
FactoryPtr<K> NewIsDoubleFactory() {
  return internal::NewTypeTestFactory<K, tsl::internal::FloatCoercion>("IsDouble");
}
template <class K>
FactoryPtr<K> NewIsIntFactory() {
  return internal::NewTypeTestFactory<K, tsl::internal::IntCoercion>("IsInt");
}
template <class K>
FactoryPtr<K> NewIsStringFactory() {
  return internal::NewTypeTestFactory<K, tsl::internal::StringCoercion>("IsString");
}
template <class K>
FactoryPtr<K> NewIsMapFactory() {
  return internal::NewTypeTestFactory<K, tsl::internal::PMapCoercion>("IsMap");
}

template <class K>
FactoryPtr<K> NewIsListFactory() {
  return internal::NewOneArgFactory<K, Getter<K>>("IsList", "Getter",
                                                  [](const Val& v) { return Val::Bool(IsListValue(v)); });
}

template <class K>
FactoryPtr<K> NewIsEmptyFactory() {
  return internal::NewOneArgFactory<K, Getter<K>>("IsEmpty", "Getter",
                                                  [](const Val& v) { return Val::Bool(IsEmptyValue(v)); });
}

template <class K>
FactoryPtr<K> NewLenFactory() {
  return internal::NewOneArgFactory<K, Getter<K>>("Len", "Getter", LenOf);
}

template <class K>
FactoryPtr<K> NewLogFactory() {
  return internal::NewOneArgFactory<K, FloatLikeGetter<K>>("Log", "FloatLikeGetter", LogOf);
}

// What each function here does, with an example the statement reference
// (docs/components/statements.md) shows and its test runs.
inline constexpr FunctionDoc kTypesDocs[] = {
    {"Bool", R"(Converts a boolean, a number (zero is false) or the text "true" or "false" to a boolean.)",
     R"(Bool("true"))", "true"},
    {"Double", "Converts a number, a boolean or a numeric text to a double.", R"(Double("1.5"))", "1.5"},
    {"Int", "Converts a number (a double truncated towards zero), a boolean or a numeric text to an integer.",
     "Int(3.9)", "3"},
    {"String", "Converts a value to text: a map or a list as its JSON, bytes as hexadecimal.", "String([1, 2])",
     R"("[1,2]")"},
    {"IsBool", "Whether the value is a boolean.", "IsBool(false)", "true"},
    {"IsDouble", "Whether the value is a double (an integer is not).", "IsDouble(1)", "false"},
    {"IsInt", "Whether the value is an integer (a double is not).", "IsInt(1.0)", "false"},
    {"IsString", "Whether the value is a text.", R"(IsString(attributes["user"]))", "true"},
    {"IsMap", "Whether the value is a map.", R"(IsMap(attributes["http"]))", "true"},
    {"IsList", "Whether the value is a list.", R"(IsList(attributes["tags"]))", "true"},
    {"IsEmpty", "Whether the value is missing, or an empty text, map or list.", R"(IsEmpty(attributes["missing"]))",
     "true"},
    {"Len", "The length of a text (in bytes), a map or a list.", R"(Len(attributes["tags"]))", "3"},
    {"Log", "The natural logarithm of a number greater than zero.", "Log(1)", "0"},
};

}  // namespace quarnel::tsl::tslfuncs
