// The check that opens every create function of the library: the argument
// record handed over is the kind the factory declared, that is, it was made
// from the same parameter table (names and kinds, in order). A function
// without a table (Now) is handed no record and skips the check.
//
// Error: "TimeFactory args must be of type *TimeArguments" (the function's
// name with its first letter in upper case, so `set` gives "SetFactory ...
// *SetArguments").
//
// OneGetterFactory makes the factory of a converter of one getter argument
// whose work does not depend on the context type: fn over the value read.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "tsl/functions.h"

namespace quarnel::tsl::tslfuncs {

Error CheckArgumentRecord(std::string_view function, const std::vector<ParamSpec>& params, const Arguments* args);

// A converter of one getter argument: fn over the value it read.
template <class K, class T>
FactoryPtr<K> OneGetterFactory(std::string name, const std::vector<ParamSpec>& params, Result<Val> (*fn)(const T&)) {
  return NewFactory<K>(name, params, [name, &params, fn](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArgumentRecord(name, params, a)) return e;
    auto g = a->Get<std::shared_ptr<const TypedGetter<K, T>>>(0);
    return ExprFunc<K>([g, fn](const Context& c, K* t) -> Result<Val> {
      Result<T> v = g->Get(c, t);
      if (!v.ok()) return v.error();
      return fn(*v);
    });
  });
}

}  // namespace quarnel::tsl::tslfuncs
