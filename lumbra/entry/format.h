// The default text form of a value, as messages print it: text as it is,
// numbers in decimal (floats in their shortest form), "map[" key:value pairs
// in key order separated by spaces "]", lists as "[" elements separated by
// spaces "]", byte strings as lists of byte values, null as "<nil>", points
// in time in RFC 3339 form.
#pragma once

#include <string>

#include "lumbra/entry/value.h"

namespace quarnel::entry {

std::string FormatValue(const Value& v);

}  // namespace quarnel::entry
