// A restart asked for from inside the process (the OpAMP restart command):
// the next reload rebuilds the whole service even when the configuration is
// unchanged, where a plain reload of an unchanged configuration keeps the
// running service as it is.
//
//   RequestRestart();          // then SIGHUP to the own process
//   if (TakeRestartRequest()) ...  // the reload, once per request
#pragma once

#include <atomic>

namespace quarnel {

inline std::atomic<bool>& RestartRequested() {
  static std::atomic<bool> requested{false};
  return requested;
}

inline void RequestRestart() { RestartRequested().store(true); }

// Whether a restart was asked for since the last call.
inline bool TakeRestartRequest() { return RestartRequested().exchange(false); }

}  // namespace quarnel
