#include "receiver/sqlserverreceiver/config.h"

#include <gtest/gtest.h>

#include "cfgmap/codec.h"
#include "cfgmap/conf.h"
#include "cfgmap/yaml.h"

namespace quarnel::sqlserverreceiver {
namespace {

using namespace std::chrono_literals;

Config Direct() {
  Config c;
  c.server = "db";
  c.username = "u";
  c.password = "p";
  c.port = 1433;
  return c;
}

TEST(SqlServerConfigTest, ValidationMessages) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    const char* want;  // empty: valid
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"negative lookback", [](Config& c) { c.top_query_collection.lookback_time = -1s; },
       "lookback_time cannot have negative values"},
      {"too many samples", [](Config& c) { c.top_query_collection.max_query_sample_count = 10001; },
       "`max_query_sample_count` must be between 0 and 10000"},
      {"top above samples",
       [](Config& c) {
         c.top_query_collection.top_query_count = 300;
         c.top_query_collection.max_query_sample_count = 200;
       },
       "`top_query_count` must be less than or equal to `max_query_sample_count`"},
      {"zero samples and zero top",
       [](Config& c) {
         c.top_query_collection.top_query_count = 0;
         c.top_query_collection.max_query_sample_count = 0;
       },
       ""},
      {"negative top interval", [](Config& c) { c.top_query_collection.collection_interval = -1s; },
       "`top_query_collection.collection_interval` must not be less than 0"},
      {"too many procedures", [](Config& c) { c.top_procedure_collection.max_procedure_sample_count = 10001; },
       "`max_procedure_sample_count` must be between 1 and 10000"},
      {"top procedures above samples",
       [](Config& c) {
         c.top_procedure_collection.max_procedure_sample_count = 5;
         c.top_procedure_collection.top_procedure_count = 6;
       },
       "`top_procedure_count` must be less than or equal to `max_procedure_sample_count`"},
      {"negative procedure interval", [](Config& c) { c.top_procedure_collection.collection_interval = -1s; },
       "`top_procedure_collection.collection_interval` must not be less than 0"},
      {"zero procedure samples, event off",
       [](Config& c) {
         c.top_procedure_collection.max_procedure_sample_count = 0;
         c.top_procedure_collection.top_procedure_count = 0;
       },
       ""},
      {"zero procedure samples, event on",
       [](Config& c) {
         c.top_procedure_collection.max_procedure_sample_count = 0;
         c.top_procedure_collection.top_procedure_count = 0;
         c.events.db_server_top_procedure.enabled = true;
       },
       "`max_procedure_sample_count` must be between 1 and 10000"},
      {"zero procedure count, event on",
       [](Config& c) {
         c.top_procedure_collection.top_procedure_count = 0;
         c.events.db_server_top_procedure.enabled = true;
       },
       "`top_procedure_count` must be greater than 0"},
      {"negative max_open", [](Config& c) { c.connection_pool.max_open = -1; },
       "`connection_pool.max_open` must not be negative"},
      {"negative max_idle", [](Config& c) { c.connection_pool.max_idle = -1; },
       "`connection_pool.max_idle` must not be negative"},
      {"negative lifetime", [](Config& c) { c.connection_pool.max_lifetime = cfgmap::Duration(-1s); },
       "`connection_pool.max_lifetime` must not be negative"},
      {"negative idle time", [](Config& c) { c.connection_pool.max_idle_time = cfgmap::Duration(-1s); },
       "`connection_pool.max_idle_time` must not be negative"},
      {"port missing",
       [](Config& c) {
         c.server = "db";
         c.username = "u";
         c.password = "p";
       },
       "wrong config: when specifying either 'server', 'username', 'password', or 'port' all of them need to be "
       "specified"},
      {"datasource with port",
       [](Config& c) {
         c.datasource = "sqlserver://u:p@db";
         c.port = 1433;
       },
       "wrong config: when specifying 'datasource' no other connection parameters ('server', 'username', "
       "'password', or 'port') should be set"},
  };
  for (const Case& tc : cases) {
    Config c;
    tc.edit(c);
    Error err = c.Validate();
    EXPECT_EQ(err ? err.Message() : "", tc.want) << tc.name;
  }
}

TEST(SqlServerConfigTest, DirectConnectionRule) {
  Config none;
  EXPECT_FALSE(*none.DirectConnection());
  EXPECT_TRUE(*Direct().DirectConnection());
  Config ds;
  ds.datasource = "sqlserver://u:p@db:1433";
  EXPECT_TRUE(*ds.DirectConnection());
}

TEST(SqlServerConfigTest, DefaultsAndLookback) {
  Config c;
  EXPECT_EQ(c.controller.collection_interval, 10s);
  EXPECT_EQ(c.controller.initial_delay, 1s);
  EXPECT_EQ(c.top_query_collection.max_query_sample_count, 1000u);
  EXPECT_EQ(c.top_query_collection.top_query_count, 250u);
  EXPECT_EQ(c.query_sample_collection.max_rows_per_query, 100u);
  EXPECT_EQ(c.top_procedure_collection.top_procedure_count, 250u);
  EXPECT_FALSE(c.events.db_server_top_query.enabled || c.events.db_server_query_sample.enabled ||
               c.events.db_server_top_procedure.enabled || c.events.db_server_query_plan.enabled);
  EXPECT_EQ(c.EffectiveLookbackTime(), 120s);
  c.top_query_collection.lookback_time = 30s;
  EXPECT_EQ(c.EffectiveLookbackTime(), 30s);
}

// The connection fields reach the driver as fields: a password holding ";"
// and "=" cannot add keys (such as turning encryption off).
TEST(SqlServerConfigTest, ConnectionPartsKeepFieldsApart) {
  Config c = Direct();
  c.password = "pw;encrypt=disable;x=1";
  c.server = "db;trustservercertificate=true";
  Result<sqldb::ConnParts> parts = ConnectionParts(c);
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(parts->password, "pw;encrypt=disable;x=1");
  EXPECT_EQ(parts->host, "db;trustservercertificate=true");
  EXPECT_EQ(parts->user, "u");
  EXPECT_EQ(parts->port, 1433);
  EXPECT_TRUE(parts->params.empty());

  Config ds;
  ds.datasource = "sqlserver://mon:s%3Bx@db.example:1500?database=app";
  parts = ConnectionParts(ds);
  ASSERT_TRUE(parts.ok()) << parts.error().Message();
  EXPECT_EQ(parts->host, "db.example");
  EXPECT_EQ(parts->port, 1500);
  EXPECT_EQ(parts->password, "s;x");
  EXPECT_EQ(parts->database, "app");
}

// The edition override must be one of the edition words, exactly, whether
// the attribute is on or off; the error names its key path.
TEST(SqlServerConfigTest, EditionOverride) {
  struct Case {
    const char* yaml;
    const char* want;  // empty: valid
  };
  const Case cases[] = {
      {"resource_attributes: {sqlserver.db.edition: {override_value: azure_sql_database}}", ""},
      {"resource_attributes: {sqlserver.db.edition: {enabled: true, override_value: unknown}}", ""},
      {"resource_attributes: {sqlserver.db.edition: {override_value: Enterprise}}",
       "resource_attributes::sqlserver.db.edition: override_value for sqlserver.db.edition must "
       "be one of [standard, "
       "enterprise, express, azure_sql_database, managed_instance, unknown], got \"Enterprise\""},
      {"resource_attributes: {sqlserver.db.edition: {enabled: false, override_value: \"\"}}",
       "resource_attributes::sqlserver.db.edition: override_value for sqlserver.db.edition must "
       "be one of [standard, "
       "enterprise, express, azure_sql_database, managed_instance, unknown], got \"\""},
      // Other text attributes take any override.
      {"resource_attributes: {host.name: {override_value: Enterprise}}", ""},
  };
  for (const Case& tc : cases) {
    Config c;
    auto v = cfgmap::ParseYAML(tc.yaml);
    ASSERT_TRUE(v.ok()) << tc.yaml;
    ASSERT_FALSE(cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&c)) << tc.yaml;
    Error err = cfgmap::Validate(c);
    if (*tc.want == '\0') {
      EXPECT_FALSE(err) << tc.yaml << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << tc.yaml;
      EXPECT_EQ(err.Message(), tc.want) << tc.yaml;
    }
  }
}

TEST(SqlServerConfigTest, DecodesSections) {
  Config c;
  auto v = cfgmap::ParseYAML(R"(
collection_interval: 30s
server: db
port: 1433
username: u
password: p
top_query_collection: {lookback_time: 90s, top_query_count: 10}
events: {db.server.top_query: {enabled: true}}
connection_pool: {max_open: 3}
metrics: {sqlserver.os.wait.duration: {enabled: true}}
)");
  ASSERT_TRUE(v.ok());
  ASSERT_FALSE(cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&c));
  EXPECT_EQ(c.controller.collection_interval, 30s);
  EXPECT_EQ(c.top_query_collection.lookback_time, 90s);
  EXPECT_EQ(c.top_query_collection.top_query_count, 10u);
  EXPECT_TRUE(c.events.db_server_top_query.enabled);
  EXPECT_TRUE(c.events.db_server_top_query.enabled_set_by_user);
  EXPECT_EQ(c.connection_pool.max_open, 3);
  EXPECT_TRUE(c.metrics_builder.metrics.sqlserver_os_wait_duration.enabled);
  EXPECT_FALSE(c.Validate());
  auto bad = cfgmap::ParseYAML("nonsense: 1\n");
  ASSERT_TRUE(bad.ok());
  EXPECT_TRUE(cfgmap::Conf::NewFromStringMap(bad->map()).Unmarshal(&c));
}

}  // namespace
}  // namespace quarnel::sqlserverreceiver
