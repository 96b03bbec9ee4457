// The Windows performance counters receiver's factory
// (`windows_perf_counters`, deprecated alias `windowsperfcounters`, metrics
// at Beta). On this platform creation always fails with "the windows perf
// counters receiver is only supported on Windows".
#pragma once

#include <memory>

#include "component/receiver/receiver.h"

namespace quarnel::windowsperfcountersreceiver {

inline constexpr const char* kType = "windows_perf_counters";
inline constexpr const char* kDeprecatedType = "windowsperfcounters";

std::shared_ptr<xreceiver::Factory> NewFactory();

}  // namespace quarnel::windowsperfcountersreceiver
