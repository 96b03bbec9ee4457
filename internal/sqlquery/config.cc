/*
 * Maps the keys of the SQL query settings to struct members and checks the values once they are
 * decoded. Each Fields list pairs a key with a member pointer, and nested structs bring their own
 * lists, so the key tree follows the struct tree. The checks run top down: Config::Validate asks
 * each Query, which asks its LogsCfg and MetricCfg entries, which ask the text kinds. Query and
 * MetricCfg gather their messages, while Config returns at the first failure. CheckReferences
 * stands apart because it needs to know the running extensions, which the plain value checks do
 * not.
 */
#include "internal/sqlquery/config.h"

namespace quarnel::sqlquery {

using cfgmap::Field;

// The empty text passes because it means the key was not given; MetricCfg::Validate tells an unset
// type from "gauge" later on. The match is exact, so "Sum" is refused. The same two names stand in
// the OneOf list of MetricCfg::Fields, and a new kind has to go into both places.
Error MetricTypeKind::Check(const std::string& v) {
  if (v.empty() || v == "sum" || v == "gauge") return {};
  return Errorf("metric config has unsupported data_type: '{}'", v);
}

Error MetricValueTypeKind::Check(const std::string& v) {
  if (v.empty() || v == "int" || v == "double") return {};
  return Errorf("metric config has unsupported value_type: '{}'", v);
}

// Looks at the text alone. Whether an aggregation fits the metric's data_type needs two fields, so
// MetricCfg::Validate decides that.
Error MetricAggregationKind::Check(const std::string& v) {
  if (v.empty() || v == "cumulative" || v == "delta") return {};
  return Errorf("metric config has unsupported aggregation: '{}'", v);
}

cfgmap::FieldList<RowCondition> RowCondition::Fields() {
  return {Field("column", &RowCondition::column).Doc("Column whose value decides whether a row makes a point."),
          Field("value", &RowCondition::value).Doc("Value the column must have.")};
}

// The OneOf lists name the accepted texts but not the empty one, which the Check functions let
// through. Key names are what users write in their configuration, so renaming one breaks existing
// files even when the member stays the same.
cfgmap::FieldList<MetricCfg> MetricCfg::Fields() {
  return {Field("metric_name", &MetricCfg::metric_name).Doc("Name of the metric made from the rows.").Required(),
          Field("value_column", &MetricCfg::value_column).Doc("Column that holds the metric's value.").Required(),
          Field("attribute_columns", &MetricCfg::attribute_columns)
              .Doc("Columns whose values become attributes of the point."),
          Field("monotonic", &MetricCfg::monotonic).Doc("Whether the sum only grows (data_type sum)."),
          Field("value_type", &MetricCfg::value_type).Doc("Type of the value: int or double.").OneOf({"int", "double"}),
          Field("data_type", &MetricCfg::data_type).Doc("Kind of metric: gauge or sum.").OneOf({"gauge", "sum"}),
          Field("aggregation", &MetricCfg::aggregation)
              .Doc("Temporality of a sum: cumulative or delta.")
              .OneOf({"cumulative", "delta"}),
          Field("unit", &MetricCfg::unit).Doc("Unit of the metric."),
          Field("description", &MetricCfg::description).Doc("Description of the metric."),
          Field("static_attributes", &MetricCfg::static_attributes).Doc("Attributes added to every point."),
          Field("start_ts_column", &MetricCfg::start_ts_column)
              .Doc("Column that holds the start time of a cumulative point."),
          Field("ts_column", &MetricCfg::ts_column)
              .Doc("Column that holds the point's time; empty takes the time of the query."),
          Field("row_condition", &MetricCfg::row_condition).Doc("Only rows with this column value make points.")};
}

// Gathers every problem of one metric instead of stopping, so a user can mend them in one go. The
// order of the checks is the order of the message lines, and the tests compare that text exactly.
Error MetricCfg::Validate() const {
  std::vector<Error> errs;
  if (metric_name.empty()) errs.push_back(Error::New("'metric_name' cannot be empty"));
  if (value_column.empty()) errs.push_back(Error::New("'value_column' cannot be empty"));
  // All three checks run before the loop starts, and their messages come out as value_type,
  // data_type, aggregation. The elements of a braced list are const, so each is copied into e, and
  // that copy can then be moved.
  for (Error e : {value_type.Validate(), data_type.Validate(), aggregation.Validate()}) {
    if (e) errs.push_back(std::move(e));
  }
  // Only an explicit "gauge" conflicts with an aggregation. With data_type empty and aggregation
  // "delta" nothing is added here. A gauge with aggregation "rate" gives two messages: the
  // unsupported value from above and this one.
  if (data_type == "gauge" && !aggregation.value.empty()) {
    errs.push_back(
        Errorf("aggregation={} but data_type={} does not support aggregation", aggregation.value, data_type.value));
  }
  // Having no row_condition is fine, as every row then makes a point. When one is given, its
  // column must be named, but an empty value is accepted as the text to compare with.
  if (row_condition && row_condition->column.empty()) {
    errs.push_back(Error::New("'row_condition.column' cannot be empty"));
  }
  // A closing line that says which metric the messages above belong to, useful when a query has
  // several. It is left out when the name itself is missing, since it would have nothing to show:
  // an empty MetricCfg gives two lines, not three.
  if (!errs.empty() && !metric_name.empty()) {
    errs.push_back(Errorf("invalid metric config with metric_name '{}'", metric_name));
  }
  // An empty list has to join to "no error", because Query::Validate tests this result as a
  // condition.
  return Join(errs, "\n");
}

cfgmap::FieldList<LogsCfg> LogsCfg::Fields() {
  return {Field("body_column", &LogsCfg::body_column)
              .Doc("Column that becomes the log record's body; a row where it is NULL still gives its record, "
                   "without a body, and its error is logged."),
          Field("attribute_columns", &LogsCfg::attribute_columns)
              .Doc("Columns whose values become attributes of the record.")};
}

// The body column is the one thing a log entry cannot do without; attribute_columns may stay empty
// and is not checked.
Error LogsCfg::Validate() const {
  if (body_column.empty()) return Error::New("'body_column' must not be empty");
  return {};
}

cfgmap::FieldList<Query> Query::Fields() {
  return {Field("sql", &Query::sql)
              .Doc("The query; with tracking_column it may take the last value seen as its parameter.")
              .Required(),
          Field("metrics", &Query::metrics).Doc("Metrics made from the query's rows; this or logs is required."),
          Field("logs", &Query::logs).Doc("Log records made from the query's rows; this or metrics is required."),
          Field("tracking_column", &Query::tracking_column)
              .Doc("Column whose last value read is kept and passed to the next run."),
          Field("tracking_start_value", &Query::tracking_start_value)
              .Doc("Value passed to the first run with tracking_column."),
          Field("ignore_null_values", &Query::ignore_null_values)
              .Doc("Log no warning for a run whose rows hold NULL columns; the NULL columns are left out of their "
                   "rows either way.")};
}

// Gathers the query's own problems first, then those of its logs, then those of its metrics,
// whatever order the keys had in the configuration. One bad metric does not hide the next.
Error Query::Validate() const {
  std::vector<Error> errs;
  if (sql.empty()) errs.push_back(Error::New("'query.sql' cannot be empty"));
  // A query may fill both lists, but with neither its rows would produce nothing. An empty Query
  // therefore reports two lines, one for sql and one for this.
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
  return {Field("query", &TelemetryLogsConfig::query).Doc("Accepted; no effect here.")};
}

cfgmap::FieldList<TelemetryConfig> TelemetryConfig::Fields() {
  return {Field("logs", &TelemetryConfig::logs).Doc("Logs of the receiver's own work.")};
}

cfgmap::FieldList<Config> Config::Fields() {
  // The ",squash" entry has no key of its own: the controller's settings, such as
  // collection_interval, are read at the same level as driver and host.
  return {
      Field(",squash", &Config::controller_config, "ControllerConfig"),
      Field("driver", &Config::driver)
          .Doc("Database driver: postgres, mysql, sqlserver (or their aliases).")
          .Required(),
      Field("datasource", &Config::datasource)
          .Doc("Connection string in the driver's form; or give host, port, database and the rest. This or host is "
               "required."),
      Field("host", &Config::host).Doc("Host of the database server (instead of datasource)."),
      Field("port", &Config::port).Doc("Port of the database server."),
      Field("database", &Config::database).Doc("Database to connect to."),
      Field("username", &Config::username).Doc("User to connect as."),
      Field("password", &Config::password).Doc("Password of that user; kept secret when printed."),
      Field("additional_params", &Config::additional_params).Doc("More connection parameters in the driver's form."),
      Field("queries", &Config::queries).Doc("The queries run on every collection.").Required(),
      Field("storage", &Config::storage)
          .Doc("ID of a storage extension that keeps the tracking values across restarts."),
      Field("telemetry", &Config::telemetry).Doc("The receiver's own telemetry.")};
}

// The comparison is exact and case-sensitive, so "Postgres" is refused. A name accepted here is
// valid in a configuration, which does not mean that OpenDB can open it: "oracle" passes here and
// is then refused there as not available. BuildDataSourceString relies on this list too, so a new
// name needs its own branch there.
bool SupportedDriver(const std::string& d) {
  return d == "hdb" || d == "tds" || d == "mysql" || d == "oracle" || d == "postgres" || d == "snowflake" ||
         d == "sqlserver" || d == "clickhouse";
}

// Without a storage ID there is nothing to look up. Otherwise the ID must stand for an extension
// that offers storage, and the key name goes along to the check.
Error Config::CheckReferences(const cfgmap::ReferenceContext& refs) const {
  if (!storage) return {};
  return extension::CheckReference(refs, "storage", *storage, extension::Offer::Storage);
}

// Checks in a fixed order and returns at the first failure, so a configuration with several
// mistakes shows them one at a time. The driver comes first because the port rule below depends on
// it.
Error Config::Validate() const {
  if (driver.empty()) return Error::New("'driver' cannot be empty");
  if (!SupportedDriver(driver)) return Errorf("unsupported driver: {}", driver);
  // The two ways to reach a database exclude each other. With a datasource, any separate part is
  // refused rather than silently ignored, since OpenDB would use the datasource alone. An
  // additional_params map that is present but empty counts as not given.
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
    // Port 0 stands for "not set". Only "sqlserver" may leave it out; "postgres" with port 0 stops
    // here.
    if (driver != "sqlserver" && port == 0) return Error::New("'port' or 'datasource' must be specified");
    if (database.empty()) return Error::New("'database' or 'datasource' must be specified");
  }
  if (queries.empty()) return Error::New("'queries' cannot be empty");
  // Stops at the first bad query, but that query's error may hold several lines, because
  // Query::Validate gathers its own.
  for (const Query& q : queries) {
    if (Error e = q.Validate()) return e;
  }
  return {};
}

}  // namespace quarnel::sqlquery
