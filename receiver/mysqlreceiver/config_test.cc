/*
 * Checks the receiver's configuration end to end: the factory's defaults, the decoding of YAML
 * onto them and the texts validation gives. DecodeAndValidate is the path the YAML tests share; it
 * starts from a fresh default Config, so no case sees another's settings. An Error converts to
 * true when it holds a failure, hence ASSERT_FALSE and EXPECT_FALSE mean success here.
 */
#include "receiver/mysqlreceiver/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cfgmap/yaml.h"
#include "receiver/mysqlreceiver/factory.h"

namespace quarnel::mysqlreceiver {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Empty YAML skips Unmarshal altogether and validates the untouched defaults. A parse or decode
// error returns early and leaves *out as it was, while a validation error comes after the copy, so
// the decoded values can still be read.
Error DecodeAndValidate(const std::string& yaml, Config* out = nullptr) {
  auto def = NewFactory()->CreateDefaultConfig();
  Config c = *component::RecordOf<Config>(def);
  if (!yaml.empty()) {
    auto v = cfgmap::ParseYAML(yaml);
    if (!v.ok()) return v.error();
    if (Error err = cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&c)) return err;
  }
  if (out != nullptr) *out = c;
  return cfgmap::Validate(c);
}

// Pins the defaults users get without writing a key; changing one in config.h or in the default
// functions must be matched here. All three events start disabled, so a default logs receiver
// records none of them.
TEST(MysqlConfigTest, FactoryDefaults) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "mysql");
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevel::Development);
  auto def = f->CreateDefaultConfig();
  Config c = *component::RecordOf<Config>(def);
  EXPECT_EQ(c.controller.collection_interval, 10s);
  EXPECT_EQ(c.controller.initial_delay, 1s);
  EXPECT_EQ(c.controller.timeout, 0s);
  EXPECT_EQ(c.username, "root");
  EXPECT_TRUE(c.allow_native_passwords);
  EXPECT_EQ(c.addr.endpoint, "localhost:3306");
  EXPECT_EQ(c.addr.transport.String(), "tcp");
  EXPECT_EQ(c.statement_events.digest_text_limit, 120);
  EXPECT_EQ(c.statement_events.limit, 250);
  EXPECT_EQ(c.statement_events.time_limit, 24h);
  EXPECT_EQ(c.top_query_collection.lookback_time, 60u);
  EXPECT_EQ(c.top_query_collection.max_query_sample_count, 1000u);
  EXPECT_EQ(c.top_query_collection.top_query_count, 200u);
  EXPECT_EQ(c.top_query_collection.collection_interval, 60s);
  EXPECT_EQ(c.top_query_collection.query_plan_cache_size, 1000);
  EXPECT_EQ(c.top_query_collection.query_plan_cache_ttl, 1h);
  EXPECT_EQ(c.query_sample_collection.max_rows_per_query, 100u);
  EXPECT_FALSE(c.logs_builder.events.db_server_query_plan.enabled);
  EXPECT_FALSE(c.logs_builder.events.db_server_query_sample.enabled);
  EXPECT_FALSE(c.logs_builder.events.db_server_top_query.enabled);
  EXPECT_TRUE(c.db_auth.IsEmpty());
}

// No tls key: plain text; any tls section, even empty, verified TLS.
TEST(MysqlConfigTest, TlsKeyDecidesPlainText) {
  Config c;
  // The username key makes the document non-empty, so that Unmarshal runs and decides on plain
  // text. Each call overwrites the whole of c, so the TLS values of one step don't carry into the
  // next.
  ASSERT_FALSE(DecodeAndValidate("username: u\n", &c));
  EXPECT_TRUE(c.tls.insecure);
  ASSERT_FALSE(DecodeAndValidate("username: u\ntls: {}\n", &c));
  EXPECT_FALSE(c.tls.insecure);
  EXPECT_FALSE(c.tls.insecure_skip_verify);
  ASSERT_FALSE(DecodeAndValidate("username: u\ntls: {ca_file: /x/ca.pem}\n", &c));
  EXPECT_FALSE(c.tls.insecure);
  EXPECT_EQ(c.tls.config.ca_file, "/x/ca.pem");
}

TEST(MysqlConfigTest, ValidationMessages) {
  const char* kUser = "invalid config: missing username";
  const char* kBoth = "invalid config: set either 'password' or 'db_auth', not both";
  const char* kNeedsTls = "invalid config: 'db_auth' requires TLS; set 'tls.insecure' to false";
  // Only the tail of the message, since a substring search is enough to recognise it.
  const char* kSkipVerify = "'tls.insecure_skip_verify' cannot be used with it";
  const char* kTransport = "invalid config: 'transport' must be 'tcp' or 'unix'";
  const char* kEndpoint = "invalid config: missing endpoint";
  const char* kPlan =
      "invalid config: 'db.server.query_plan' requires 'db.server.top_query' or 'db.server.query_sample' to be "
      "enabled";
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<const char*> want;  // in order; empty: valid
    // Looked at only when want is not empty: a valid case has no message to search.
    std::vector<const char*> absent;
  };
  // Some checks silence others. With both password and db_auth set only the conflict is reported,
  // not the TLS demand, and a bad transport leaves the endpoint unchecked when both are empty. The
  // last case breaks three unrelated rules to show that their errors are joined rather than cut
  // off at the first.
  const Case cases[] = {
      {"defaults", "", {}, {}},
      {"empty username", "username: ''\n", {kUser}, {}},
      {"db_auth with password, no tls", "db_auth: dbauth\npassword: p\n", {kBoth}, {kNeedsTls}},
      {"db_auth without tls", "db_auth: dbauth\n", {kNeedsTls}, {}},
      {"db_auth over verified tls", "db_auth: dbauth\ntls: {}\n", {}, {}},
      {"db_auth with skip verify", "db_auth: dbauth\ntls: {insecure_skip_verify: true}\n", {kSkipVerify}, {}},
      {"empty transport hides the endpoint check", "transport: ''\nendpoint: ''\n", {kTransport}, {kEndpoint}},
      {"bad transport", "transport: udp\n", {kTransport}, {}},
      {"unix transport", "transport: unix\nendpoint: /run/mysqld/mysqld.sock\n", {}, {}},
      {"missing endpoint", "endpoint: ''\n", {kEndpoint}, {}},
      {"plan alone", "events: {db.server.query_plan: {enabled: true}}\n", {kPlan}, {}},
      {"plan with samples",
       "events: {db.server.query_plan: {enabled: true}, db.server.query_sample: {enabled: true}}\n",
       {},
       {}},
      {"several joined in order",
       "username: ''\ntransport: udp\nevents: {db.server.query_plan: {enabled: true}}\n",
       {kUser, kTransport, kPlan},
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Error err = DecodeAndValidate(tc.yaml);
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    // An ASSERT leaves the whole test, so an invalid case that validates stops the cases after it;
    // the EXPECTs below let them run on.
    ASSERT_TRUE(err);
    const std::string msg = err.Message();
    // Each search starts where the last text was found, so a message that comes too early counts
    // as missing. A text that isn't found leaves pos alone, and the remaining ones are still
    // looked for.
    size_t pos = 0;
    for (const char* w : tc.want) {
      const size_t at = msg.find(w, pos);
      EXPECT_NE(at, std::string::npos) << "missing or out of order: " << w << "\nin: " << msg;
      if (at != std::string::npos) pos = at;
    }
    for (const char* a : tc.absent) EXPECT_THAT(msg, ::testing::Not(HasSubstr(a)));
  }
}

// A misspelt key must fail rather than be ignored, in nested sections too.
TEST(MysqlConfigTest, UnknownKeysAndEventsSetByUser) {
  Config c;
  EXPECT_TRUE(DecodeAndValidate("statement_events: {nope: 1}\n"));
  // The value equals the default, so only enabled_set_by_user can tell that the user wrote it; the
  // sibling event, not mentioned in the YAML, must stay unmarked.
  ASSERT_FALSE(DecodeAndValidate("events: {db.server.top_query: {enabled: false}}\n", &c));
  EXPECT_TRUE(c.logs_builder.events.db_server_top_query.enabled_set_by_user);
  EXPECT_FALSE(c.logs_builder.events.db_server_query_sample.enabled_set_by_user);
  EXPECT_TRUE(DecodeAndValidate("metrics: {mysql.uptime: {attributes: [x]}}\n"));
  // The message has to quote the rejected value, so that a user can find it in the configuration.
  Error strategy = DecodeAndValidate("metrics: {mysql.commands: {aggregation_strategy: Sum}}\n");
  ASSERT_TRUE(strategy);
  EXPECT_THAT(strategy.Message(), HasSubstr("\"Sum\""));
}

}  // namespace
}  // namespace quarnel::mysqlreceiver
