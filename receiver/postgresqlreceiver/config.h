// The PostgreSQL receiver's configuration.
//
//   receivers:
//     postgresql:
//       endpoint: localhost:5432       # host:port; with transport unix the host is the socket directory
//       transport: tcp                 # or unix
//       username: otel
//       password: ${env:PG_PASSWORD}   # or db_auth: <credential provider extension>
//       databases: [app]               # empty: every non-template database
//       exclude_databases: [scratch]
//       connect_database: postgres
//       tls: {insecure: false, ca_file: /etc/ssl/pg-ca.pem}
//       connection_pool: {max_idle_time: 5m, max_open: 4, max_open_total: 5}
//
// Validation texts (all joined): "invalid config: missing username",
// "invalid config: 'connect_database' cannot be empty", "invalid config: set
// either 'password' or 'db_auth', not both", "invalid config: missing
// password", "invalid config: field '%s' not supported" (ServerName,
// MaxVersion, MinVersion), "invalid config: 'transport' must be 'tcp' or
// 'unix'", "invalid config: 'endpoint' must be in the form <host>:<port> no
// matter what 'transport' is configured", "`db.server.query_plan` requires
// `db.server.top_query` to be enabled".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cfgmap/conf.h"
#include "config/configdbauth/configdbauth.h"
#include "config/confignet/confignet.h"
#include "config/configopaque/opaque.h"
#include "config/configtls/configtls.h"
#include "internal/base/error.h"
#include "receiver/postgresqlreceiver/internal/metadata/metadata.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::postgresqlreceiver {

// Limits of the pooled connections; an absent value keeps the pool's own.
// max_open_total bounds the receiver's connections to the server in all,
// whichever databases they are on, with or without pooling.
struct ConnectionPool {
  std::optional<cfgmap::Duration> max_idle_time{};
  std::optional<cfgmap::Duration> max_lifetime{};
  std::optional<int> max_idle{};
  std::optional<int> max_open{};
  int max_open_total = 5;

  static cfgmap::FieldList<ConnectionPool> Fields();
};

struct QuerySampleCollection {
  int64_t max_rows_per_query = 1000;
  static cfgmap::FieldList<QuerySampleCollection> Fields();
};

struct TopQueryCollection {
  int64_t max_rows_per_query = 1000;
  int64_t top_n_query = 200;
  int64_t max_explain_each_interval = 1000;
  int query_plan_cache_size = 1000;
  cfgmap::Duration query_plan_cache_ttl{std::chrono::hours(1)};
  cfgmap::Duration collection_interval{std::chrono::seconds(60)};
  static cfgmap::FieldList<TopQueryCollection> Fields();
};

struct Config {
  scraperhelper::ControllerConfig controller = DefaultControllerConfig();
  std::string username{};
  configopaque::String password{};
  std::vector<std::string> databases{};
  std::vector<std::string> exclude_databases{};
  std::string connect_database = "postgres";
  confignet::AddrConfig addr = DefaultAddrConfig();
  configtls::ClientConfig tls{};
  ConnectionPool connection_pool{};
  metadata::MetricsBuilderConfig metrics_builder = metadata::NewDefaultMetricsBuilderConfig();
  // The events and the same resource attribute settings, squashed beside
  // metrics_builder: one `resource_attributes` section sets both.
  metadata::LogsBuilderConfig logs_builder = metadata::DefaultLogsBuilderConfig();
  QuerySampleCollection query_sample_collection{};
  TopQueryCollection top_query_collection{};
  configdbauth::ID db_auth{};

  static scraperhelper::ControllerConfig DefaultControllerConfig();
  static confignet::AddrConfig DefaultAddrConfig();
  static cfgmap::FieldList<Config> Fields();
  Error Validate() const;
};

// Splits host:port ([host]:port for an address with colons), the port after
// the last colon.
Error SplitHostPort(std::string_view endpoint, std::string& host, std::string& port);

}  // namespace quarnel::postgresqlreceiver
