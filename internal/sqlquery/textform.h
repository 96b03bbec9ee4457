// The default text forms of values, as connection parameters and row
// values are written: integers in decimal, booleans as true or false, text
// unchanged, floating-point numbers with the shortest digits that read back
// to the same value (exponent form when the decimal exponent is below -4
// or at least 6: 1e+06, 1e-05, 123456.5), lists as "[a b]", maps as
// "map[k:v]" with sorted keys, null as "<nil>".
#pragma once

#include <string>

#include "internal/base/plain.h"

namespace quarnel::sqlquery {

std::string FormatFloat(double v);
std::string FormatDefault(const Plain& v);

}  // namespace quarnel::sqlquery
