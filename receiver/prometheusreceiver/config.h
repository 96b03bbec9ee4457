// The Prometheus receiver's configuration.
//
//   receivers:
//     prometheus:
//       config:                      # the scrape engine's own format
//         scrape_configs:
//           - job_name: node
//             static_configs: [{targets: ["localhost:9100"]}]
//       trim_metric_suffixes: false
//       target_allocator:            # optional
//         endpoint: http://allocator:80
//         interval: 30s
//         collector_id: ${env:POD_NAME}
//       api_server:
//         enabled: false
//         server_config: {endpoint: 127.0.0.1:9090}
//
// The `config` section is read by the engine's loader (its defaults and
// checks), not by the key decoder. Its secrets are written as "[REDACTED]"
// when the configuration is printed.
//
// Validation texts: "no Prometheus scrape_configs or target_allocator set",
// "unsupported features:\n\t%s", "failed to get scrape configs: %w",
// "error checking authorization credentials file %q: %w", "error checking
// client cert file %q: %w", "error checking client key file %q: %w", and
// those of the target allocator section (allocator.h).
#pragma once

#include <optional>
#include <string>

#include "cfgmap/conf.h"
#include "cfgmap/duration.h"
#include "config/confighttp/server.h"
#include "config/configoptional/optional.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/promengine/config/config.h"
#include "receiver/prometheusreceiver/allocator_config.h"

namespace quarnel::prometheusreceiver {

namespace promconfig = promengine::config;

// The embedded scrape configuration.
struct PromConfig {
  promconfig::Config doc{};

  Error Unmarshal(cfgmap::Conf& conf);
  // The document with secrets as "[REDACTED]" (in the clear when the
  // encoding asks for opaque values unredacted).
  Error Marshal(cfgmap::Conf& conf) const;
  Error Validate() const;
  // Reads the document again from its own content (secrets included).
  Error Reload();
  bool ContainsScrapeConfigs() const { return !doc.scrape_configs.empty() || !doc.scrape_config_files.empty(); }
};

// The document read from a plain tree with the engine's loader, or from
// the typed source (whose static targets are kept).
Result<promconfig::Config> ReloadPromConfig(const Plain& source);
Result<promconfig::Config> ReloadPromConfig(const promconfig::Config& source);

// Only that named files exist: the authorization credentials file, the
// client certificate and key files.
Error ValidateHTTPClientConfig(const promconfig::HTTPClientConfig& c);

struct APIServerConfig {
  bool enabled = false;
  int64_t max_connections = 512;
  confighttp::ServerConfig server_config = DefaultAPIServerConfig();

  static confighttp::ServerConfig DefaultAPIServerConfig();
  static cfgmap::FieldList<APIServerConfig> Fields();
};

struct Config {
  PromConfig config{};
  bool trim_metric_suffixes = false;
  configoptional::Optional<TargetAllocatorConfig> target_allocator =
      configoptional::Optional<TargetAllocatorConfig>::Default(TargetAllocatorConfig::Default());
  APIServerConfig api_server{};
  bool scrape_on_shutdown = false;
  bool discovery_reload_on_startup = false;
  cfgmap::Duration initial_scrape_offset{};
  // Internal, set by no key.
  bool ignore_metadata = false;
  bool skip_offsetting = false;
  // How often discovery sends its groups and the scrape engine takes them.
  std::chrono::milliseconds engine_reload_interval{5000};

  static cfgmap::FieldList<Config> Fields();
  Error Validate() const;
};

// Logs "metric renaming using metric_relabel_configs will result in
// unknown-typed metrics without a unit or description" (field job) once
// per metric relabelling rule that targets __name__.
void ConfigWarnings(const Logger& logger, const Config& cfg);

}  // namespace quarnel::prometheusreceiver
