// The check every create function of this library runs first: the argument
// record it is handed must be of its own kind (made from its own parameter
// table), else nothing is built.
#pragma once

#include <string_view>
#include <vector>

#include "tsl/functions.h"

namespace quarnel::tsl::tslfuncs {

// Empty when args was made from a table equal to params; else
// "<name>Factory args must be of type *<name>Arguments[K]".
Error CheckArgsKind(const Arguments* args, const std::vector<ParamSpec>& params, std::string_view name);

}  // namespace quarnel::tsl::tslfuncs
