// The MySQL receiver's configuration.
//
//   receivers:
//     mysql:
//       endpoint: localhost:3306       # host:port, or a socket path with transport unix
//       transport: tcp
//       username: otel
//       password: ${env:MYSQL_PASSWORD}   # or db_auth: <credential provider extension>
//       database: app                   # default database of every connection
//       tls: {ca_file: /etc/ssl/mysql-ca.pem}   # absent: plain text
//       statement_events: {digest_text_limit: 120, limit: 250, time_limit: 24h}
//
// Without a `tls` key the connection is plain text; any `tls` section, even
// an empty one, turns TLS on with the server's certificate verified.
//
// Validation texts (all joined, in this order): "invalid config: missing
// username", "invalid config: set either 'password' or 'db_auth', not both",
// "invalid config: 'db_auth' requires TLS; set 'tls.insecure' to false",
// "invalid config: 'db_auth' sends its password in clear text and requires a
// verified server certificate; 'tls.insecure_skip_verify' cannot be used with
// it", "invalid config: 'transport' must be 'tcp' or 'unix'", "invalid
// config: missing endpoint", "invalid config: 'db.server.query_plan'
// requires 'db.server.top_query' or 'db.server.query_sample' to be enabled".
#pragma once

#include <cstdint>
#include <string>

#include "cfgmap/conf.h"
#include "config/configdbauth/configdbauth.h"
#include "config/confignet/confignet.h"
#include "config/configopaque/opaque.h"
#include "config/configtls/configtls.h"
#include "internal/base/error.h"
#include "receiver/mysqlreceiver/internal/metadata/metadata.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::mysqlreceiver {

struct StatementEventsConfig {
  int64_t digest_text_limit = 120;
  int64_t limit = 250;
  cfgmap::Duration time_limit{std::chrono::hours(24)};
  static cfgmap::FieldList<StatementEventsConfig> Fields();
};

struct TopQueryCollection {
  uint64_t lookback_time = 60;
  uint64_t max_query_sample_count = 1000;
  uint64_t top_query_count = 200;
  cfgmap::Duration collection_interval{std::chrono::seconds(60)};
  int64_t query_plan_cache_size = 1000;
  cfgmap::Duration query_plan_cache_ttl{std::chrono::hours(1)};
  static cfgmap::FieldList<TopQueryCollection> Fields();
};

struct QuerySampleCollection {
  uint64_t max_rows_per_query = 100;
  static cfgmap::FieldList<QuerySampleCollection> Fields();
};

struct Config {
  scraperhelper::ControllerConfig controller = DefaultControllerConfig();
  std::string username = "root";
  configopaque::String password{};
  std::string database{};
  bool allow_native_passwords = true;
  confignet::AddrConfig addr = DefaultAddrConfig();
  configtls::ClientConfig tls{};
  metadata::MetricsBuilderConfig metrics_builder = metadata::NewDefaultMetricsBuilderConfig();
  // The events and the same resource attribute settings, squashed beside
  // metrics_builder: one `resource_attributes` section sets both.
  metadata::LogsBuilderConfig logs_builder = metadata::DefaultLogsBuilderConfig();
  StatementEventsConfig statement_events{};
  TopQueryCollection top_query_collection{};
  QuerySampleCollection query_sample_collection{};
  configdbauth::ID db_auth{};

  static scraperhelper::ControllerConfig DefaultControllerConfig();
  static confignet::AddrConfig DefaultAddrConfig();
  static cfgmap::FieldList<Config> Fields();
  // A section without `tls` connects in plain text.
  Error Unmarshal(cfgmap::Conf& conf);
  Error Validate() const;
};

}  // namespace quarnel::mysqlreceiver
