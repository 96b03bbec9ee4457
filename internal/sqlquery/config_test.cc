/*
 * Checks the configuration from both ends: the exact validation texts, and the decoding of YAML
 * into the structs. The first test starts each case from the small valid configuration of Valid(),
 * applies one change and compares the whole message, so wording, order and line breaks are all
 * pinned. The second decodes a document with a value in each section, reads back a selection of
 * members, and then makes sure that a misspelt key is an error.
 */
#include "internal/sqlquery/config.h"

#include <gtest/gtest.h>

#include "cfgmap/yaml.h"

namespace quarnel::sqlquery {
namespace {

using namespace std::chrono_literals;

// The smallest configuration by parts that passes: no datasource, one query, one metric and no
// logs. Cases depend on these values, for example on host and port being set when a datasource is
// added.
Config Valid() {
  Config c;
  c.driver = "postgres";
  c.host = "h";
  c.port = 5432;
  c.database = "d";
  c.queries = {Query{.sql = "SELECT 1 AS v", .metrics = {MetricCfg{.metric_name = "m", .value_column = "v"}}}};
  return c;
}

TEST(ConfigTest, ValidationTexts) {
  struct Case {
    const char* name;
    // Changes the valid configuration in place. It is a std::function because some cases capture
    // the metric helper and others capture nothing.
    std::function<void(Config&)> change;
    const char* want;  // empty: valid
  };
  // Gives a reference into c.queries, so it has to be called again after a change that may move
  // the vector's elements.
  auto metric = [](Config& c) -> MetricCfg& { return c.queries[0].metrics[0]; };
  const Case cases[] = {
      {"valid", [](Config&) {}, ""},
      {"no driver", [](Config& c) { c.driver = ""; }, "'driver' cannot be empty"},
      {"driver in another case", [](Config& c) { c.driver = "Postgres"; }, "unsupported driver: Postgres"},
      {"unknown driver", [](Config& c) { c.driver = "sqlite"; }, "unsupported driver: sqlite"},
      {"datasource with host", [](Config& c) { c.datasource = "x"; },
       "'host' cannot be set when 'datasource' is specified"},
      {"datasource with port",
       [](Config& c) {
         // Validation looks at host before port, so the host from Valid() has to go before the
         // port message can show.
         c.datasource = "x";
         c.host = "";
       },
       "'port' cannot be set when 'datasource' is specified"},
      {"datasource with database",
       [](Config& c) {
         // Host and port are cleared for the same reason, which leaves database "d" as the first
         // part in conflict with the datasource.
         c.datasource = "x";
         c.host = "";
         c.port = 0;
       },
       "'database' cannot be set when 'datasource' is specified"},
      {"datasource with username",
       [](Config& c) { c = Config{.driver = "mysql", .datasource = "x", .username = "u", .queries = c.queries}; },
       "'username' cannot be set when 'datasource' is specified"},
      {"datasource with password",
       [](Config& c) { c = Config{.driver = "mysql", .datasource = "x", .password = "p", .queries = c.queries}; },
       "'password' cannot be set when 'datasource' is specified"},
      {"datasource with one additional parameter",
       [](Config& c) {
         // Builds a fresh configuration instead of clearing the parts one by one, since
         // additional_params is the last of them to be checked. The queries are copied from the
         // old c before it is overwritten.
         c = Config{.driver = "mysql", .datasource = "x", .additional_params = {{"a", Plain(1)}}, .queries = c.queries};
       },
       "'additional_params' cannot be set when 'datasource' is specified"},
      {"datasource with an empty parameter map",
       [](Config& c) { c = Config{.driver = "mysql", .datasource = "x", .queries = c.queries}; }, ""},
      {"no host", [](Config& c) { c.host = ""; }, "'host' or 'datasource' must be specified"},
      {"no port", [](Config& c) { c.port = 0; }, "'port' or 'datasource' must be specified"},
      {"sqlserver without port",
       [](Config& c) {
         // The exception to the port rule: the same port 0 that fails for "postgres" in the case
         // above is valid here.
         c.driver = "sqlserver";
         c.port = 0;
       },
       ""},
      {"no database", [](Config& c) { c.database = ""; }, "'database' or 'datasource' must be specified"},
      {"no queries", [](Config& c) { c.queries.clear(); }, "'queries' cannot be empty"},
      {"empty query", [](Config& c) { c.queries = {Query{}}; },
       "'query.sql' cannot be empty\nat least one of 'query.logs' and 'query.metrics' must not be empty"},
      {"log without body column", [](Config& c) { c.queries[0].logs = {LogsCfg{}}; },
       "'body_column' must not be empty"},
      {"metric without name and value column", [&](Config& c) { metric(c) = MetricCfg{}; },
       "'metric_name' cannot be empty\n'value_column' cannot be empty"},
      {"gauge with delta",
       [&](Config& c) {
         metric(c).data_type.value = "gauge";
         metric(c).aggregation.value = "delta";
       },
       "aggregation=delta but data_type=gauge does not support aggregation\ninvalid metric config with metric_name "
       "'m'"},
      {"empty data type with delta", [&](Config& c) { metric(c).aggregation.value = "delta"; }, ""},
      {"bad value kinds",
       [&](Config& c) {
         // The three wrong values give their lines in the order value_type, data_type,
         // aggregation. "Int" shows that case matters. "histogram" is not "gauge", so the rule
         // about gauges and aggregation adds no line.
         metric(c).value_type.value = "Int";
         metric(c).data_type.value = "histogram";
         metric(c).aggregation.value = "rate";
       },
       "metric config has unsupported value_type: 'Int'\nmetric config has unsupported data_type: 'histogram'\n"
       "metric config has unsupported aggregation: 'rate'\ninvalid metric config with metric_name 'm'"},
      {"row condition without column", [&](Config& c) { metric(c).row_condition = RowCondition{.value = "x"}; },
       "'row_condition.column' cannot be empty\ninvalid metric config with metric_name 'm'"},
      {"two bad metrics",
       [&](Config& c) {
         // The new metric "n" has no value column either. The append comes first and metric(c) is
         // called after it, so the reference is taken from the vector in its final state. Each
         // metric then closes its own message with its name.
         c.queries[0].metrics.push_back(MetricCfg{.metric_name = "n"});
         metric(c).value_column = "";
       },
       "'value_column' cannot be empty\ninvalid metric config with metric_name 'm'\n'value_column' cannot be "
       "empty\ninvalid metric config with metric_name 'n'"},
      {"the first bad query is reported",
       [](Config& c) {
         // Query 0 stays valid and the two added ones are both bad. Only the line about logs and
         // metrics for the first of them is expected; the empty query would have given two lines,
         // but it is not reached.
         c.queries.push_back(Query{.sql = "x"});
         c.queries.push_back(Query{});
       },
       "at least one of 'query.logs' and 'query.metrics' must not be empty"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new configuration for each case, so that no change leaks into the next one.
    Config c = Valid();
    tc.change(c);
    // A valid configuration returns an error without text, which is why an empty want means
    // success.
    EXPECT_EQ(c.Validate().Message(), tc.want);
  }
}

// When a key is added to a Fields list, add it to the document below as well, so that a wrong
// member pointer or key name shows up here.
TEST(ConfigTest, DecodesEveryKeyAndRefusesUnknownOnes) {
  auto v = cfgmap::ParseYAML(R"(
collection_interval: 30s
driver: mysql
host: db
port: 3306
database: app
username: u
password: secret
additional_params: {timeout: 5s, n: 30}
storage: file_storage
telemetry: {logs: {query: true}}
queries:
  - sql: SELECT 1
    ignore_null_values: true
    tracking_column: id
    tracking_start_value: "10"
    logs: [{body_column: b, attribute_columns: [x]}]
    metrics:
      - metric_name: m
        value_column: v
        attribute_columns: [a]
        monotonic: true
        value_type: double
        data_type: sum
        aggregation: delta
        unit: By
        description: d
        static_attributes: {k: s}
        start_ts_column: st
        ts_column: t
        row_condition: {column: c, value: "1"}
)");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  Config c;
  // Unmarshal returns an Error that is true on failure, so ASSERT_FALSE means that decoding
  // succeeded.
  ASSERT_FALSE(cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&c));
  // collection_interval belongs to the squashed controller settings, so it is written at the top
  // level and still lands in controller_config.
  EXPECT_EQ(c.controller_config.collection_interval, 30s);
  // The explicit conversion to std::string gives the real password, while formatting the value
  // gives the redacted text. Both are pinned, as drivers need the first and printed output must
  // show the second.
  EXPECT_EQ(std::string(c.password), "secret");
  EXPECT_EQ(fmt::format("{}", c.password), "[REDACTED]");
  // The two parameters have different types, a text and a number, which the map of Plain values
  // accepts side by side.
  EXPECT_EQ(c.additional_params.size(), 2u);
  ASSERT_TRUE(c.storage.has_value());
  EXPECT_EQ(c.storage->String(), "file_storage");
  EXPECT_TRUE(c.telemetry.logs.query);
  ASSERT_EQ(c.queries.size(), 1u);
  const Query& q = c.queries[0];
  EXPECT_TRUE(q.ignore_null_values);
  EXPECT_EQ(q.tracking_start_value, "10");
  EXPECT_EQ(q.logs[0].attribute_columns, std::vector<std::string>{"x"});
  const MetricCfg& m = q.metrics[0];
  EXPECT_TRUE(m.monotonic);
  EXPECT_EQ(m.value_type.value, "double");
  EXPECT_EQ(m.aggregation.value, "delta");
  EXPECT_EQ(m.static_attributes.at("k"), "s");
  ASSERT_TRUE(m.row_condition.has_value());
  EXPECT_EQ(m.row_condition->value, "1");
  // Decoding alone does not show that the values fit together, so the decoded configuration is
  // validated as a whole too.
  EXPECT_FALSE(cfgmap::Validate(c)) << cfgmap::Validate(c).Message();

  // "metric" in place of "metrics" must not be dropped silently, or the query would lose its
  // metrics without a word. The error has to name the key so that the user can find it.
  auto bad = cfgmap::ParseYAML("driver: mysql\nqueries: [{sql: x, metric: []}]\n");
  ASSERT_TRUE(bad.ok());
  Config b;
  Error err = cfgmap::Conf::NewFromStringMap(bad->map()).Unmarshal(&b);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("metric"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace quarnel::sqlquery
