// A small URL syntax check for the reference links of feature gates: an
// optional scheme, an optional "//authority", then a path, query and
// fragment. Accepts absolute and relative references.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace quarnel::featuregate {

// Empty when text is a well-formed URL reference; otherwise an error
// "parse %q: <reason>".
Error ParseURL(std::string_view text);

}  // namespace quarnel::featuregate
