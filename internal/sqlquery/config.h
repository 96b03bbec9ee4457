// Configuration of the SQL query layer: how to reach a database (a whole
// data source string, or its parts), the queries to run, and how each
// query's rows become metric data points and log records.
//
// Validation texts (Config stops at its first failure; Query, MetricCfg
// gather theirs, joined one per line):
//   "'driver' cannot be empty", "unsupported driver: %s",
//   "'host' cannot be set when 'datasource' is specified" (likewise 'port',
//   'database', 'username', 'password', 'additional_params'),
//   "'host' or 'datasource' must be specified" (likewise 'port' unless the
//   driver is "sqlserver", then 'database'), "'queries' cannot be empty",
//   "'query.sql' cannot be empty",
//   "at least one of 'query.logs' and 'query.metrics' must not be empty",
//   "'body_column' must not be empty", "'metric_name' cannot be empty",
//   "'value_column' cannot be empty",
//   "metric config has unsupported data_type: '%s'" (value_type,
//   aggregation likewise),
//   "aggregation=%s but data_type=%s does not support aggregation",
//   "'row_condition.column' cannot be empty",
//   "invalid metric config with metric_name '%s'".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cfgmap/conf.h"
#include "component/identity.h"
#include "config/configopaque/opaque.h"
#include "extension/references.h"
#include "internal/base/plain.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::sqlquery {

// A text setting with a closed set of values; the empty text is allowed.
template <class Kind>
struct NamedText {
  static constexpr bool kTextKind = true;
  std::string value{};

  Error UnmarshalText(std::string_view t) {
    value = std::string(t);
    return {};
  }
  std::string MarshalText() const { return value; }
  bool IsZero() const { return value.empty(); }
  Error Validate() const { return Kind::Check(value); }
  bool operator==(std::string_view v) const { return value == v; }
  friend bool operator==(const NamedText&, const NamedText&) = default;
};

struct MetricTypeKind {
  static Error Check(const std::string& v);  // "sum", "gauge"
};
struct MetricValueTypeKind {
  static Error Check(const std::string& v);  // "int", "double"
};
struct MetricAggregationKind {
  static Error Check(const std::string& v);  // "cumulative", "delta"
};
using MetricType = NamedText<MetricTypeKind>;
using MetricValueType = NamedText<MetricValueTypeKind>;
using MetricAggregation = NamedText<MetricAggregationKind>;

struct RowCondition {
  std::string column{};
  std::string value{};
  static cfgmap::FieldList<RowCondition> Fields();
};

struct MetricCfg {
  std::string metric_name{};
  std::string value_column{};
  std::vector<std::string> attribute_columns{};
  bool monotonic = false;
  MetricValueType value_type{};
  MetricType data_type{};
  MetricAggregation aggregation{};
  std::string unit{};
  std::string description{};
  std::map<std::string, std::string> static_attributes{};
  std::string start_ts_column{};
  std::string ts_column{};
  std::optional<RowCondition> row_condition{};

  Error Validate() const;
  static cfgmap::FieldList<MetricCfg> Fields();
};

struct LogsCfg {
  std::string body_column{};
  std::vector<std::string> attribute_columns{};

  Error Validate() const;
  static cfgmap::FieldList<LogsCfg> Fields();
};

struct Query {
  std::string sql{};
  std::vector<MetricCfg> metrics{};
  std::vector<LogsCfg> logs{};
  std::string tracking_column{};
  std::string tracking_start_value{};
  bool ignore_null_values = false;

  Error Validate() const;
  static cfgmap::FieldList<Query> Fields();
};

struct TelemetryLogsConfig {
  bool query = false;  // log every query's text and parameters at debug level
  static cfgmap::FieldList<TelemetryLogsConfig> Fields();
};

struct TelemetryConfig {
  TelemetryLogsConfig logs{};
  static cfgmap::FieldList<TelemetryConfig> Fields();
};

struct Config {
  scraperhelper::ControllerConfig controller_config = scraperhelper::DefaultControllerConfig();
  std::string driver{};
  configopaque::String datasource{};
  std::string host{};
  int port = 0;
  std::string database{};
  std::string username{};
  configopaque::String password{};
  std::map<std::string, Plain> additional_params{};
  std::vector<Query> queries{};
  std::optional<component::ID> storage{};
  TelemetryConfig telemetry{};

  // `storage` names a storage extension the service runs.
  Error CheckReferences(const cfgmap::ReferenceContext& refs) const;
  Error Validate() const;
  static cfgmap::FieldList<Config> Fields();
};

// The eight driver names a configuration may give.
bool SupportedDriver(const std::string& driver);

}  // namespace quarnel::sqlquery
