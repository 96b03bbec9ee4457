// The SQL Server receiver's configuration.
//
//   receivers:
//     sql_server:
//       server: db.example.net        # with username, password and port; or
//       port: 1433                     #   datasource: "sqlserver://u:p@host:1433?database=app"
//       username: monitor
//       password: ${env:MSSQL_PASSWORD}
//       collection_interval: 10s
//       events: {db.server.top_query: {enabled: true}}     # the logs receiver's events
//       top_query_collection: {top_query_count: 50}
//
// Without server/username/password/port and without datasource the receiver
// makes no connection and has no scrapers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cfgmap/conf.h"
#include "config/configopaque/opaque.h"
#include "internal/base/error.h"
#include "internal/sqldb/sqldb.h"
#include "receiver/sqlserverreceiver/internal/metadata/metadata.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::sqlserverreceiver {

struct TopQueryCollection {
  cfgmap::Duration lookback_time{};
  uint64_t max_query_sample_count = 1000;
  uint64_t top_query_count = 250;
  cfgmap::Duration collection_interval{std::chrono::seconds(60)};
  static cfgmap::FieldList<TopQueryCollection> Fields();
};

struct QuerySample {
  uint64_t max_rows_per_query = 100;
  static cfgmap::FieldList<QuerySample> Fields();
};

struct TopProcedureCollection {
  uint64_t max_procedure_sample_count = 1000;
  uint64_t top_procedure_count = 250;
  cfgmap::Duration collection_interval{std::chrono::seconds(60)};
  static cfgmap::FieldList<TopProcedureCollection> Fields();
};

// Limits of the shared handle's pool; an absent value takes the number of
// scrapers (open, idle) or no limit (lifetime, idle time).
struct ConnectionPool {
  std::optional<cfgmap::Duration> max_idle_time{};
  std::optional<cfgmap::Duration> max_lifetime{};
  std::optional<int64_t> max_idle{};
  std::optional<int64_t> max_open{};
  static cfgmap::FieldList<ConnectionPool> Fields();
};

// One event's switch.
struct EventConfig {
  bool enabled = false;
  bool enabled_set_by_user = false;  // not a key
  static cfgmap::FieldList<EventConfig> Fields();
  Error Unmarshal(cfgmap::Conf& conf);
};

struct EventsConfig {
  EventConfig db_server_query_plan{};
  EventConfig db_server_query_sample{};
  EventConfig db_server_top_procedure{};
  EventConfig db_server_top_query{};
  static cfgmap::FieldList<EventsConfig> Fields();
};

struct Config {
  scraperhelper::ControllerConfig controller = DefaultControllerConfig();
  metadata::MetricsBuilderConfig metrics_builder = metadata::NewDefaultMetricsBuilderConfig();
  EventsConfig events{};
  TopQueryCollection top_query_collection{};
  QuerySample query_sample_collection{};
  TopProcedureCollection top_procedure_collection{};
  ConnectionPool connection_pool{};
  std::string instance_name{};
  std::string computer_name{};
  configopaque::String datasource{};
  configopaque::String password{};
  uint64_t port = 0;
  std::string server{};
  std::string username{};

  static scraperhelper::ControllerConfig DefaultControllerConfig();
  static cfgmap::FieldList<Config> Fields();
  Error Validate() const;
  // Whether a connection is made: datasource alone, or server, username,
  // password and port all set; an error for a mix.
  Result<bool> DirectConnection() const;
  // lookback_time, or twice the top-query interval when it is 0.
  std::chrono::nanoseconds EffectiveLookbackTime() const;
};

// What the driver is handed: the datasource string read by the SQL Server
// reader, or the fields themselves (never joined into a string, so that no
// character of a password can add keys).
Result<sqldb::ConnParts> ConnectionParts(const Config& cfg);

}  // namespace quarnel::sqlserverreceiver
