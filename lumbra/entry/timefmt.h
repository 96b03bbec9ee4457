// RFC 3339 text of a point in time, with up to nine fractional digits
// (trailing zeros dropped) and "Z" or the zone offset.
#pragma once

#include <string>

#include "lumbra/entry/value.h"

namespace quarnel::entry {

std::string FormatRFC3339Nano(const Time& t);

}  // namespace quarnel::entry
