// Reading YAML into configuration values.
#pragma once

#include <string_view>

#include "cfgmap/value.h"
#include "internal/base/error.h"

namespace quarnel::cfgmap {

// Parses text as one YAML document (anything after it, a second document
// included, is an error). Plain scalars are typed by the
// YAML 1.2 core schema (null, true/false, decimal/0x/0o integers, floats
// with .inf and .nan); quoted scalars stay text; "<<" merge keys are
// resolved; a key given twice in one mapping is an error. An empty document
// gives null. Errors read "yaml: line N: ...". The event parser of libyaml
// reads the text; typing, merge keys and duplicate checks are done here.
Result<Value> ParseYAML(std::string_view text);

}  // namespace quarnel::cfgmap
