// The check that opens every create function of the functions in this
// folder: the argument record handed in must be the function's own kind,
// the one made from its parameter table. Another record fails the creation
// with "<Name>Factory args must be of type *<Name>Arguments" (for append:
// "AppendFactory args must be of type *AppendArguments").
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "tsl/functions.h"

namespace quarnel::tsl::tslfuncs {

// `record` is the function's name in upper camel case ("Concat", "Append").
Error CheckArguments(const Arguments* args, const std::vector<ParamSpec>& params, std::string_view record);

}  // namespace quarnel::tsl::tslfuncs
