// The check that opens every create function of the library: the argument
// record handed over is the kind the factory declared, that is, it was made
// from the same parameter table (names and kinds, in order). A function
// without a table (Now) is handed no record and skips the check.
//
// Error: "TimeFactory args must be of type *TimeArguments" (the function's
// name with its first letter in upper case, so `set` gives "SetFactory ...
// *SetArguments").
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "tsl/functions.h"

namespace quarnel::tsl::tslfuncs {

Error CheckArgumentRecord(std::string_view function, const std::vector<ParamSpec>& params, const Arguments* args);

}  // namespace quarnel::tsl::tslfuncs
