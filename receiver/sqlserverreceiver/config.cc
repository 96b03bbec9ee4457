#include "receiver/sqlserverreceiver/config.h"

#include "cfgmap/codec.h"
#include "internal/sqldb/datasource.h"

namespace quarnel::sqlserverreceiver {

using cfgmap::Field;
using namespace std::chrono_literals;

cfgmap::FieldList<TopQueryCollection> TopQueryCollection::Fields() {
  return {Field("lookback_time", &TopQueryCollection::lookback_time)
              .Doc("How far back executed queries are considered; 0: twice collection_interval."),
          Field("max_query_sample_count", &TopQueryCollection::max_query_sample_count)
              .Doc("Most statement rows read per collection (at most 10000)."),
          Field("top_query_count", &TopQueryCollection::top_query_count)
              .Doc("Most queries reported per collection, by elapsed time since the last."),
          Field("collection_interval", &TopQueryCollection::collection_interval)
              .Doc("Least time between two top query collections.")};
}

cfgmap::FieldList<QuerySample> QuerySample::Fields() {
  return {Field("max_rows_per_query", &QuerySample::max_rows_per_query)
              .Doc("Most running requests read per query sample collection.")};
}

cfgmap::FieldList<TopProcedureCollection> TopProcedureCollection::Fields() {
  return {Field("max_procedure_sample_count", &TopProcedureCollection::max_procedure_sample_count)
              .Doc("Most procedure rows read per collection (at most 10000)."),
          Field("top_procedure_count", &TopProcedureCollection::top_procedure_count)
              .Doc("Most procedures reported per collection."),
          Field("collection_interval", &TopProcedureCollection::collection_interval)
              .Doc("Least time between two top procedure collections.")};
}

cfgmap::FieldList<ConnectionPool> ConnectionPool::Fields() {
  return {
      Field("max_idle_time", &ConnectionPool::max_idle_time)
          .Doc("Idle connections are closed after this time; absent: never."),
      Field("max_lifetime", &ConnectionPool::max_lifetime).Doc("Connections are closed after this age; absent: never."),
      Field("max_idle", &ConnectionPool::max_idle).Doc("Idle connections kept; absent: one per scraper."),
      Field("max_open", &ConnectionPool::max_open).Doc("Open connections allowed; absent: one per scraper.")};
}

cfgmap::FieldList<EventConfig> EventConfig::Fields() {
  return {Field("enabled", &EventConfig::enabled).Doc("Whether the event is recorded and emitted.")};
}

Error EventConfig::Unmarshal(cfgmap::Conf& conf) {
  if (conf.IsNil()) return {};
  cfgmap::Conf own = conf;
  own.SetSkipTopLevelUnmarshaler(true);
  if (Error err = own.Unmarshal(this)) return err;
  enabled_set_by_user = conf.IsSet("enabled");
  return {};
}

cfgmap::FieldList<EventsConfig> EventsConfig::Fields() {
  return {Field("db.server.query_plan", &EventsConfig::db_server_query_plan)
              .Doc("The execution plan of each reported top query, as an event of its own."),
          Field("db.server.query_sample", &EventsConfig::db_server_query_sample)
              .Doc("The requests running at each collection."),
          Field("db.server.top_procedure", &EventsConfig::db_server_top_procedure)
              .Doc("The stored procedures that took the most elapsed time since the last collection."),
          Field("db.server.top_query", &EventsConfig::db_server_top_query)
              .Doc("The queries that took the most elapsed time since the last collection.")};
}

scraperhelper::ControllerConfig Config::DefaultControllerConfig() {
  scraperhelper::ControllerConfig c = scraperhelper::DefaultControllerConfig();
  c.collection_interval = 10s;
  c.initial_delay = 1s;
  c.timeout = 0s;
  return c;
}

cfgmap::FieldList<Config> Config::Fields() {
  return {
      Field(",squash", &Config::controller, "ControllerConfig"),
      Field(",squash", &Config::metrics_builder, "MetricsBuilderConfig"),
      Field("events", &Config::events).Doc("The log events of the logs receiver, each off by default."),
      Field("top_query_collection", &Config::top_query_collection).Doc("Settings of the top query events."),
      Field("query_sample_collection", &Config::query_sample_collection).Doc("Settings of the query sample events."),
      Field("top_procedure_collection", &Config::top_procedure_collection).Doc("Settings of the top procedure events."),
      Field("connection_pool", &Config::connection_pool).Doc("Limits of the shared connection pool."),
      Field("instance_name", &Config::instance_name).Doc("Accepted; no effect on this platform."),
      Field("computer_name", &Config::computer_name)
          .Doc("The machine of the server: the host of service.instance.id and server.address when neither "
               "datasource nor server is set."),
      Field("datasource", &Config::datasource)
          .Doc("Complete connection string (sqlserver://user:password@host:port/instance?database=db); "
               "excludes server, username, password and port. A named instance without a port is looked up "
               "through the SQL Server Browser on the host (UDP 1434); with a port, that port is used."),
      Field("password", &Config::password)
          .Doc("Password of the login. Required with any of server, port, username and password; not with datasource."),
      Field("port", &Config::port)
          .Doc("Port of the server. Required with any of server, port, username and password; not with datasource."),
      Field("server", &Config::server)
          .Doc("Host of the server. Required with any of server, port, username and password; not with datasource."),
      Field("username", &Config::username)
          .Doc("Login name. Required with any of server, port, username and password; not with datasource.")};
}

Error Config::Validate() const {
  if (top_query_collection.lookback_time.count() < 0) return Error::New("lookback_time cannot have negative values");
  if (top_query_collection.max_query_sample_count > 10000) {
    return Error::New("`max_query_sample_count` must be between 0 and 10000");
  }
  if (top_query_collection.top_query_count > top_query_collection.max_query_sample_count) {
    return Error::New("`top_query_count` must be less than or equal to `max_query_sample_count`");
  }
  if (top_query_collection.collection_interval.count() < 0) {
    return Error::New("`top_query_collection.collection_interval` must not be less than 0");
  }
  const TopProcedureCollection& tp = top_procedure_collection;
  if (tp.max_procedure_sample_count > 10000) {
    return Error::New("`max_procedure_sample_count` must be between 1 and 10000");
  }
  if (tp.top_procedure_count > tp.max_procedure_sample_count) {
    return Error::New("`top_procedure_count` must be less than or equal to `max_procedure_sample_count`");
  }
  if (tp.collection_interval.count() < 0) {
    return Error::New("`top_procedure_collection.collection_interval` must not be less than 0");
  }
  if (events.db_server_top_procedure.enabled) {
    if (tp.max_procedure_sample_count == 0) {
      return Error::New("`max_procedure_sample_count` must be between 1 and 10000");
    }
    if (tp.top_procedure_count == 0) return Error::New("`top_procedure_count` must be greater than 0");
  }
  const ConnectionPool& p = connection_pool;
  if (p.max_open && *p.max_open < 0) return Error::New("`connection_pool.max_open` must not be negative");
  if (p.max_idle && *p.max_idle < 0) return Error::New("`connection_pool.max_idle` must not be negative");
  if (p.max_lifetime && p.max_lifetime->count() < 0) {
    return Error::New("`connection_pool.max_lifetime` must not be negative");
  }
  if (p.max_idle_time && p.max_idle_time->count() < 0) {
    return Error::New("`connection_pool.max_idle_time` must not be negative");
  }
  Result<bool> direct = DirectConnection();
  if (!direct.ok()) return direct.error();
  return {};
}

Result<bool> Config::DirectConnection() const {
  const bool ds = !std::string(datasource).empty();
  const bool pw = !std::string(password).empty();
  const int set = int{!server.empty()} + int{!username.empty()} + int{pw} + int{port != 0};
  if (!ds && set == 0) return false;
  if (ds && set > 0) {
    return Error::New(
        "wrong config: when specifying 'datasource' no other connection parameters ('server', 'username', "
        "'password', or 'port') should be set");
  }
  if (ds || set == 4) return true;
  return Error::New(
      "wrong config: when specifying either 'server', 'username', 'password', or 'port' all of them need to be "
      "specified");
}

std::chrono::nanoseconds Config::EffectiveLookbackTime() const {
  if (top_query_collection.lookback_time.count() == 0) return 2 * top_query_collection.collection_interval;
  return top_query_collection.lookback_time;
}

Result<sqldb::ConnParts> ConnectionParts(const Config& cfg) {
  const std::string ds(cfg.datasource);
  if (!ds.empty()) return sqldb::ParseSqlServerDataSource(ds);
  sqldb::ConnParts parts;
  parts.host = cfg.server;
  parts.port = static_cast<int>(cfg.port);
  parts.user = cfg.username;
  parts.password = std::string(cfg.password);
  return parts;
}

}  // namespace quarnel::sqlserverreceiver
