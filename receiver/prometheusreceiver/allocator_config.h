// The target allocator section of the Prometheus receiver.
//
//   target_allocator:
//     endpoint: http://allocator:80   # and the other HTTP client settings
//     interval: 30s
//     collector_id: collector-0
//     http_sd_config: {refresh_interval: 60s}        # per-job discovery template
//     http_scrape_config: {basic_auth: {...}}        # replaces each job's client
//
// Texts: "TargetAllocator endpoint is not valid: %s", "CollectorID is not a
// valid ID", "interval must be a positive duration, got %s",
// "prometheus receiver: failed to marshal config to yaml: %w",
// "prometheus receiver: failed to unmarshal yaml to prometheus config
// object: %w".
#pragma once

#include <optional>
#include <string>

#include "cfgmap/conf.h"
#include "cfgmap/duration.h"
#include "config/confighttp/client.h"
#include "internal/base/error.h"
#include "internal/promengine/config/config.h"

namespace quarnel::prometheusreceiver {

// An HTTP service discovery in the engine's format; its url is set per job.
struct PromHTTPSDConfig {
  promengine::config::HTTPSDConfig sd{};
  Error Unmarshal(cfgmap::Conf& conf);
  Error Marshal(cfgmap::Conf& conf) const;
};

// HTTP client settings in the engine's format.
struct PromHTTPClientConfig {
  promengine::config::HTTPClientConfig client{};
  Error Unmarshal(cfgmap::Conf& conf);
  Error Marshal(cfgmap::Conf& conf) const;
  Error Validate() const;
};

struct TargetAllocatorConfig {
  confighttp::ClientConfig client{};
  cfgmap::Duration interval{};
  std::string collector_id{};
  std::optional<PromHTTPSDConfig> http_sd_config{};
  std::optional<PromHTTPClientConfig> http_scrape_config{};

  static TargetAllocatorConfig Default();
  static cfgmap::FieldList<TargetAllocatorConfig> Fields();
  Error Validate() const;
};

}  // namespace quarnel::prometheusreceiver
