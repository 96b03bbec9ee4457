// The gRPC status of a pipeline error, as both transports answer it.
#pragma once

#include "internal/base/error.h"

namespace quarnel::otlpreceiver {

// A status error: the error's own status when it is or wraps one (a wrapped
// status keeps its code and details and takes the whole text); otherwise
// code 13 (Internal) for a permanent error, else 14 (Unavailable). No error
// for none or for a status of code 0.
Error GetStatusFromError(const Error& err);

}  // namespace quarnel::otlpreceiver
