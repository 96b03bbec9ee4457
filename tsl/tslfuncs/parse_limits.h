// Bounds of the function library's recursive walks over values made from
// telemetry (JSON documents, nested maps): one bound, the same as the value
// walks' own (tsl/val.h), so that whatever a function builds can be
// compared, copied and written as JSON again. Deeper input fails the call
// with "value nested deeper than 100 levels" (tsl::DepthError).
#pragma once

#include "tsl/val.h"

namespace quarnel::tsl::tslfuncs {

using tsl::kMaxValueDepth;

}  // namespace quarnel::tsl::tslfuncs
