// The memory_limiter processor's configuration: the memory limiter's own
// record (internal/memorylimiter/memorylimiter.h: `check_interval`,
// `limit_mib`, `spike_limit_mib`, ...), whose `Fields()` and `Validate()`
// live there beside the limiter that reads them.
#pragma once

#include "internal/memorylimiter/memorylimiter.h"

namespace quarnel::memorylimiterprocessor {

using Config = memorylimiter::Config;

}  // namespace quarnel::memorylimiterprocessor
