// The Redis receiver's configuration.
//
//   receivers:
//     redis:
//       endpoint: localhost:6379   # host:port (required)
//       transport: tcp
//       username: agent            # with password: "AUTH username password"
//       password: ${env:REDIS_PASSWORD}
//       collection_interval: 10s
//       tls:
//         insecure: false          # plain TCP by default
//         ca_file: /etc/ssl/redis-ca.pem
//
// No validation of its own: the nested sections validate themselves; an
// endpoint without a port fails creation with "invalid endpoint %q: %w".
#pragma once

#include <string>

#include "cfgmap/conf.h"
#include "config/confignet/confignet.h"
#include "config/configopaque/opaque.h"
#include "config/configtls/configtls.h"
#include "internal/base/error.h"
#include "receiver/redisreceiver/internal/metadata/metadata.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::redisreceiver {

struct Config {
  scraperhelper::ControllerConfig controller = DefaultControllerConfig();
  confignet::AddrConfig addr{.dialer_config = {}, .endpoint = {}, .transport = "tcp"};
  std::string username;
  configopaque::String password;
  configtls::ClientConfig tls{.config = {}, .insecure = true, .insecure_skip_verify = false, .server_name = {}};
  metadata::MetricsBuilderConfig metrics_builder = metadata::NewDefaultMetricsBuilderConfig();

  static scraperhelper::ControllerConfig DefaultControllerConfig();
  static cfgmap::FieldList<Config> Fields();
};

// The endpoint split once at creation, for the resource attributes.
struct ConfigInfo {
  std::string address;  // the host, without brackets
  std::string port;     // as written
};

// Splits host:port ([v6]:port); fails with "invalid endpoint %q: %w".
Result<ConfigInfo> NewConfigInfo(const Config& cfg);

// Splits an address into host and port as network addresses are written:
// "address %s: missing port in address", "address %s: too many colons in
// address", "address %s: missing ']' in address", "address %s: unexpected
// '[' in address", "address %s: unexpected ']' in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

}  // namespace quarnel::redisreceiver
