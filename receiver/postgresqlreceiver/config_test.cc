/*
 * Checks the configuration along the path a user's YAML takes: the factory's default record, the
 * section decoded over it, then validation. One test pins the defaults, one compares validation
 * messages word for word through a table, and one looks at decoded values and at which settings
 * the user wrote. The last two share DecodeAndValidate, so they cover the Fields lists and the
 * Validate methods together rather than each alone.
 */
#include "receiver/postgresqlreceiver/config.h"

#include <gtest/gtest.h>

#include "cfgmap/yaml.h"
#include "receiver/postgresqlreceiver/factory.h"

namespace quarnel::postgresqlreceiver {
namespace {

using namespace std::chrono_literals;

// The factory's default, the section decoded over it, the validation walk.
Error DecodeAndValidate(const std::string& yaml, Config* out = nullptr) {
  auto def = NewFactory()->CreateDefaultConfig();
  // Works on a copy, so decoding leaves the factory's record as it was made.
  Config c = *component::RecordOf<Config>(def);
  // An empty text skips parsing altogether and leaves the pure defaults to be validated.
  if (!yaml.empty()) {
    auto v = cfgmap::ParseYAML(yaml);
    if (!v.ok()) return v.error();
    if (Error err = cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&c)) return err;
  }
  // Filled before validation, so the caller gets the decoded record even if validation then fails;
  // a parse or decode error returns earlier and leaves it untouched.
  if (out != nullptr) *out = c;
  // Walks the nested records too, unlike a direct call of c.Validate(). The metric cases below
  // depend on this: their messages carry the path of the part that failed, such as
  // "metrics::postgresql.backends:".
  return cfgmap::Validate(c);
}

// Pins values that come from two places: the default functions in config.cc and the member
// initializers in config.h. A changed default must be changed here as well.
TEST(PostgresqlConfigTest, FactoryDefaults) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "postgresql");
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Beta);
  auto def = f->CreateDefaultConfig();
  Config c = *component::RecordOf<Config>(def);
  EXPECT_EQ(c.controller.collection_interval, 10s);
  EXPECT_EQ(c.controller.initial_delay, 1s);
  EXPECT_EQ(c.controller.timeout, 60s);
  EXPECT_EQ(c.addr.endpoint, "localhost:5432");
  EXPECT_EQ(c.addr.transport.String(), "tcp");
  EXPECT_EQ(c.connect_database, "postgres");
  EXPECT_FALSE(c.tls.insecure);
  EXPECT_FALSE(c.tls.insecure_skip_verify);
  EXPECT_EQ(c.query_sample_collection.max_rows_per_query, 1000);
  EXPECT_EQ(c.top_query_collection.max_rows_per_query, 1000);
  EXPECT_EQ(c.top_query_collection.top_n_query, 200);
  EXPECT_EQ(c.top_query_collection.max_explain_each_interval, 1000);
  EXPECT_EQ(c.top_query_collection.query_plan_cache_size, 1000);
  EXPECT_EQ(c.top_query_collection.query_plan_cache_ttl, 1h);
  EXPECT_EQ(c.top_query_collection.collection_interval, 60s);
  EXPECT_FALSE(c.logs_builder.events.db_server_query_plan.enabled);
  EXPECT_FALSE(c.logs_builder.events.db_server_query_sample.enabled);
  EXPECT_FALSE(c.logs_builder.events.db_server_top_query.enabled);
  // An absent limit must stay empty rather than become 0.
  EXPECT_FALSE(c.connection_pool.max_open.has_value());
}

TEST(PostgresqlConfigTest, ValidationMessages) {
  // The smallest valid section. Most cases append one setting to it, so the message they expect
  // comes from that setting alone.
  const std::string ok = "username: u\npassword: p\n";
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;  // empty: valid
  };
  // Some rows mark the edges of a rule: a user name of one space passes while a blank
  // connect_database does not, and the bad endpoint goes unreported when the transport is already
  // wrong. Where several errors are expected, their lines follow the order of the checks in
  // Validate.
  const Case cases[] = {
      {"defaults", "", "invalid config: missing username\ninvalid config: missing password"},
      {"valid", ok, ""},
      {"blank user passes", "username: ' '\npassword: p\n", ""},
      {"blank connect database", ok + "connect_database: '  '\n", "invalid config: 'connect_database' cannot be empty"},
      {"db_auth and password", ok + "db_auth: vault\n", "invalid config: set either 'password' or 'db_auth', not both"},
      {"db_auth alone", "username: u\ndb_auth: vault/primary\n", ""},
      {"tls fields", ok + "tls: {server_name_override: x, min_version: '1.2', max_version: '1.3'}\n",
       "invalid config: field 'ServerName' not supported\ninvalid config: field 'MaxVersion' not supported\n"
       "invalid config: field 'MinVersion' not supported"},
      {"udp with a bad endpoint", ok + "transport: udp\nendpoint: nowhere\n",
       "invalid config: 'transport' must be 'tcp' or 'unix'"},
      {"unix socket directory", ok + "transport: unix\nendpoint: /var/run/postgresql:5432\n", ""},
      {"no port", ok + "endpoint: localhost\n",
       "invalid config: 'endpoint' must be in the form <host>:<port> no matter what 'transport' is configured"},
      {"ipv6 in brackets", ok + "endpoint: '[::1]:5432'\n", ""},
      {"plan without top query", ok + "events: {db.server.query_plan: {enabled: true}}\n",
       "`db.server.query_plan` requires `db.server.top_query` to be enabled"},
      {"plan with top query",
       ok + "events: {db.server.query_plan: {enabled: true}, db.server.top_query: {enabled: true}}\n", ""},
      {"bad metric attribute", ok + "metrics: {postgresql.backends: {attributes: [db.name]}}\n",
       "metrics::postgresql.backends: metric postgresql.backends doesn't have an attribute "
       "db.name, valid "
       "attributes: [db.namespace]"},
      {"bad strategy", ok + "metrics: {postgresql.commits: {aggregation_strategy: SUM}}\n",
       "metrics::postgresql.commits: invalid aggregation strategy \"SUM\", valid strategies: "
       "[sum, avg, min, max]"},
  };
  for (const Case& c : cases) {
    Error err = DecodeAndValidate(c.yaml);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      // Asserts instead of expecting, so the message is not compared when there is no error.
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(), c.want) << c.name;
    }
  }
}

TEST(PostgresqlConfigTest, SectionsDecode) {
  Config c;
  ASSERT_FALSE(DecodeAndValidate(
      "username: u\npassword: p\ndatabases: [a, b]\nexclude_databases: [b]\n"
      "connection_pool: {max_idle_time: 5m, max_open: 4}\n"
      "events: {db.server.top_query: {enabled: false}}\n"
      "top_query_collection: {top_n_query: 7, query_plan_cache_ttl: 2m}\n"
      "metrics: {postgresql.database.locks: {enabled: false}, postgresql.wal.delay: {enabled: true}}\n",
      &c));
  // Both lists are kept as written: "b" stays in databases although exclude_databases names it,
  // because decoding does not subtract one from the other.
  EXPECT_EQ(c.databases, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(c.connection_pool.max_idle_time.has_value());
  EXPECT_EQ(*c.connection_pool.max_idle_time, 5min);
  EXPECT_EQ(c.connection_pool.max_open, 4);
  EXPECT_FALSE(c.connection_pool.max_idle.has_value());
  // Records that the user wrote the key, whatever its value: top_query is set to false, the same
  // as its default, and still counts as set. query_sample was not mentioned and does not.
  EXPECT_TRUE(c.logs_builder.events.db_server_top_query.enabled_set_by_user);
  EXPECT_FALSE(c.logs_builder.events.db_server_query_sample.enabled_set_by_user);
  EXPECT_EQ(c.top_query_collection.top_n_query, 7);
  EXPECT_EQ(c.top_query_collection.query_plan_cache_ttl, 2min);
  EXPECT_TRUE(c.metrics_builder.metrics.postgresql_database_locks.enabled_set_by_user);
  EXPECT_TRUE(c.metrics_builder.metrics.postgresql_wal_delay.enabled);
  // aggregation_strategy is refused on this metric even with the valid value "sum", while the
  // table above shows postgresql.commits taking the key and failing on its value. Only the
  // presence of an error is checked, not its text or whether decoding or validation raised it.
  Error unknown = DecodeAndValidate(
      "username: u\npassword: p\nmetrics: {postgresql.wal.age: {aggregation_strategy: sum}}\n");
  EXPECT_TRUE(unknown);
}

}  // namespace
}  // namespace quarnel::postgresqlreceiver
