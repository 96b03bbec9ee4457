#include "internal/sqlquery/config.h"

namespace quarnel::sqlquery {

using cfgmap::Field;

Error MetricTypeKind::Check(const std::string& v) {
  if (v.empty() || v == "sum" || v == "gauge") return {};
  return Errorf("metric config has unsupported data_type: '{}'", v);
}

Error MetricValueTypeKind::Check(const std::string& v) {
  if (v.empty() || v == "int" || v == "double") return {};
  return Errorf("metric config has unsupported value_type: '{}'", v);
}

Error MetricAggregationKind::Check(const std::string& v) {
  if (v.empty() || v == "cumulative" || v == "delta") return {};
  return Errorf("metric config has unsupported aggregation: '{}'", v);
}

cfgmap::FieldList<RowCondition> RowCondition::Fields() {
  return {Field("column", &RowCondition::column), Field("value", &RowCondition::value)};
}

cfgmap::FieldList<MetricCfg> MetricCfg::Fields() {
  return {Field("metric_name", &MetricCfg::metric_name),
          Field("value_column", &MetricCfg::value_column),
          Field("attribute_columns", &MetricCfg::attribute_columns),
          Field("monotonic", &MetricCfg::monotonic),
          Field("value_type", &MetricCfg::value_type),
          Field("data_type", &MetricCfg::data_type),
          Field("aggregation", &MetricCfg::aggregation),
          Field("unit", &MetricCfg::unit),
          Field("description", &MetricCfg::description),
          Field("static_attributes", &MetricCfg::static_attributes),
          Field("start_ts_column", &MetricCfg::start_ts_column),
          Field("ts_column", &MetricCfg::ts_column),
          Field("row_condition", &MetricCfg::row_condition)};
}

Error MetricCfg::Validate() const {
  std::vector<Error> errs;
  if (metric_name.empty()) errs.push_back(Error::New("'metric_name' cannot be empty"));
  if (value_column.empty()) errs.push_back(Error::New("'value_column' cannot be empty"));
  for (Error e : {value_type.Validate(), data_type.Validate(), aggregation.Validate()}) {
    if (e) errs.push_back(std::move(e));
  }
  if (data_type == "gauge" && !aggregation.value.empty()) {
    errs.push_back(
        Errorf("aggregation={} but data_type={} does not support aggregation", aggregation.value, data_type.value));
  }
  if (row_condition && row_condition->column.empty()) {
    errs.push_back(Error::New("'row_condition.column' cannot be empty"));
  }
  if (!errs.empty() && !metric_name.empty()) {
    errs.push_back(Errorf("invalid metric config with metric_name '{}'", metric_name));
  }
  return Join(errs, "\n");
}

cfgmap::FieldList<LogsCfg> LogsCfg::Fields() {
  return {Field("body_column", &LogsCfg::body_column), Field("attribute_columns", &LogsCfg::attribute_columns)};
}

Error LogsCfg::Validate() const {
  if (body_column.empty()) return Error::New("'body_column' must not be empty");
  return {};
}

cfgmap::FieldList<Query> Query::Fields() {
  return {Field("sql", &Query::sql),
          Field("metrics", &Query::metrics),
          Field("logs", &Query::logs),
          Field("tracking_column", &Query::tracking_column),
          Field("tracking_start_value", &Query::tracking_start_value),
          Field("ignore_null_values", &Query::ignore_null_values)};
}

Error Query::Validate() const {
  std::vector<Error> errs;
  if (sql.empty()) errs.push_back(Error::New("'query.sql' cannot be empty"));
  if (logs.empty() && metrics.empty()) {
    errs.push_back(Error::New("at least one of 'query.logs' and 'query.metrics' must not be empty"));
  }
  for (const LogsCfg& l : logs) {
    if (Error e = l.Validate()) errs.push_back(std::move(e));
  }
  for (const MetricCfg& m : metrics) {
    if (Error e = m.Validate()) errs.push_back(std::move(e));
  }
  return Join(errs, "\n");
}

cfgmap::FieldList<TelemetryLogsConfig> TelemetryLogsConfig::Fields() {
  return {Field("query", &TelemetryLogsConfig::query)};
}

cfgmap::FieldList<TelemetryConfig> TelemetryConfig::Fields() { return {Field("logs", &TelemetryConfig::logs)}; }

cfgmap::FieldList<Config> Config::Fields() {
  return {Field(",squash", &Config::controller_config, "ControllerConfig"),
          Field("driver", &Config::driver),
          Field("datasource", &Config::datasource),
          Field("host", &Config::host),
          Field("port", &Config::port),
          Field("database", &Config::database),
          Field("username", &Config::username),
          Field("password", &Config::password),
          Field("additional_params", &Config::additional_params),
          Field("queries", &Config::queries),
          Field("storage", &Config::storage),
          Field("telemetry", &Config::telemetry)};
}

bool SupportedDriver(const std::string& d) {
  return d == "hdb" || d == "tds" || d == "mysql" || d == "oracle" || d == "postgres" || d == "snowflake" ||
         d == "sqlserver" || d == "clickhouse";
}

Error Config::Validate() const {
  if (driver.empty()) return Error::New("'driver' cannot be empty");
  if (!SupportedDriver(driver)) return Errorf("unsupported driver: {}", driver);
  if (!datasource.IsZero()) {
    if (!host.empty()) return Error::New("'host' cannot be set when 'datasource' is specified");
    if (port != 0) return Error::New("'port' cannot be set when 'datasource' is specified");
    if (!database.empty()) return Error::New("'database' cannot be set when 'datasource' is specified");
    if (!username.empty()) return Error::New("'username' cannot be set when 'datasource' is specified");
    if (!password.IsZero()) return Error::New("'password' cannot be set when 'datasource' is specified");
    if (!additional_params.empty()) {
      return Error::New("'additional_params' cannot be set when 'datasource' is specified");
    }
  } else {
    if (host.empty()) return Error::New("'host' or 'datasource' must be specified");
    if (driver != "sqlserver" && port == 0) return Error::New("'port' or 'datasource' must be specified");
    if (database.empty()) return Error::New("'database' or 'datasource' must be specified");
  }
  if (queries.empty()) return Error::New("'queries' cannot be empty");
  for (const Query& q : queries) {
    if (Error e = q.Validate()) return e;
  }
  return {};
}

}  // namespace quarnel::sqlquery
