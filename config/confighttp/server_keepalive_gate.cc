// The keep-alive gate shared by the client and server settings.
#include "config/confighttp/server.h"

namespace quarnel::confighttp {

// The function-local static runs MustRegister exactly once, even when several threads make the
// first call together. Later calls return the same reference, so the name is not registered twice
// and callers share one gate.
const featuregate::Gate& PrioritizeNewKeepaliveGate() {
  static const featuregate::Gate& gate = featuregate::GlobalRegistry().MustRegister(
      "pkg.confighttp.PrioritizeNewKeepalive", featuregate::Stage::Beta,
      {.description = "When enabled, the Keepalive configuration is prioritized over the deprecated configuration "
                      "fields.",
       .reference_url = "https://github.com/quarnel/quarnel-agent/issues/keepalive-section",
       .from_version = "v0.162.0"});
  return gate;
}

}  // namespace quarnel::confighttp
