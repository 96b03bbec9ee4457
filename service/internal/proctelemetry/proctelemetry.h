// The agent's own process metrics: uptime, allocator statistics, CPU time
// and resident memory, observed at each collection of the service's meter
// provider.
#pragma once

#include <string>
#include <vector>

#include "component/component.h"

namespace quarnel::service::proctelemetry {

struct RegisterOptions {
  // Root of the proc file system to read, for an agent that watches a host
  // whose /proc is mounted elsewhere; when empty, the HOST_PROC environment
  // variable if set and not empty, else "/proc".
  std::string host_proc;
};

// Registers the six process-metric callbacks on the meter provider of the
// service's own settings. Fails at once when the process's entry under the
// proc root cannot be read or the instruments cannot be made; otherwise
// returns the errors of the six registrations joined.
Error RegisterProcessMetrics(const component::TelemetrySettings& set, const RegisterOptions& opts = {});

}  // namespace quarnel::service::proctelemetry
