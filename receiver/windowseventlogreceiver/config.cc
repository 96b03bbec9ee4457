/*
 * Rejects a negative `cache_ttl`; zero, which is the default, and positive durations pass.
 */
#include "receiver/windowseventlogreceiver/config.h"

namespace quarnel::windowseventlogreceiver {

Error ResolveSIDsConfig::Validate() const {
  if (cache_ttl.count() < 0)
    return Errorf("cache_ttl must not be negative, got: {}", cfgmap::FormatDuration(cache_ttl));
  return {};
}

}  // namespace quarnel::windowseventlogreceiver
