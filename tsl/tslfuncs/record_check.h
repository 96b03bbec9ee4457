// Checks the function library's create functions share.
#pragma once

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

// A replacement function is handed one StringGetter: a function whose one
// parameter takes another kind is refused when the statement is built
// ("the replacement function %s must take a StringGetter, not %s"); a
// function of another arity fails each call with the function getter's
// error.
Error CheckReplacementFunction(std::string_view name, const std::vector<ParamSpec>* params);

}  // namespace quarnel::tsl::tslfuncs
