// Entry values in the generic form of logging and configuration, and the
// configuration hooks of Value.
#pragma once

#include "internal/base/plain.h"
#include "lumbra/entry/value.h"

namespace quarnel::entry {

// Sized kinds keep their width; a point in time becomes its RFC 3339 text.
Plain AsPlain(const Value& v);
// Maps become maps from text to value (keys in the plain map's order),
// lists lists of values, byte strings bytes.
Value FromPlain(const Plain& p);

}  // namespace quarnel::entry
