// Checks the function library's create functions share.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "tsl/functions.h"

namespace quarnel::tsl::tslfuncs {

// The first step of a create function: the record it is handed must be the
// function's own (the same parameter table). Otherwise
// "<factory> args must be of type *<record>", e.g.
// "SetFactory args must be of type *SetArguments".
Error CheckArguments(const Arguments* args, const std::vector<ParamSpec>& params, std::string_view factory,
                     std::string_view record);
// The same for the function `name`, its first letter in upper case:
// "<Name>Factory args must be of type *<Name>Arguments" ("append" gives
// "AppendFactory args must be of type *AppendArguments").
Error CheckArguments(const Arguments* args, const std::vector<ParamSpec>& params, std::string_view name);

// A replacement function is handed one StringGetter: a function whose one
// parameter takes another kind is refused when the statement is built
// ("the replacement function %s must take a StringGetter, not %s"); a
// function of another arity fails each call with the function getter's
// error.
Error CheckReplacementFunction(std::string_view name, const std::vector<ParamSpec>* params);

// A converter of one getter argument: fn over the value it read.
template <class K, class T>
FactoryPtr<K> OneGetterFactory(std::string name, const std::vector<ParamSpec>& params, Result<Val> (*fn)(const T&)) {
  return NewFactory<K>(name, params, [name, &params, fn](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, params, name)) return e;
    auto g = a->Get<std::shared_ptr<const TypedGetter<K, T>>>(0);
    return ExprFunc<K>([g, fn](const Context& c, K* t) -> Result<Val> {
      Result<T> v = g->Get(c, t);
      if (!v.ok()) return v.error();
      return fn(*v);
    });
  });
}

}  // namespace quarnel::tsl::tslfuncs
