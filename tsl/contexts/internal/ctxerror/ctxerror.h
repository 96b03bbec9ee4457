// The error of a path that names no field of a context.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace quarnel::tsl::ctxerror {

// "segment %q from path %q is not a valid path nor a valid TSL keyword for
// the %v context - review %v to see all valid paths"
Error New(std::string_view segment, std::string_view path, std::string_view context, std::string_view link);

}  // namespace quarnel::tsl::ctxerror
