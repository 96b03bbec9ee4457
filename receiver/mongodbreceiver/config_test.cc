/*
 * Tests the receiver's configuration along the path a user's YAML takes: factory default, decoding
 * over it, validation. Most tests go through DecodeAndValidate and then look at the returned error
 * or at the decoded Config. Messages are compared in full where their text is fixed, so wording,
 * order and separator are part of what is pinned. The last test sets fields on Config directly,
 * because the method it covers depends on nothing else.
 */
#include "receiver/mongodbreceiver/config.h"

#include <gtest/gtest.h>

#include "cfgmap/yaml.h"
#include "receiver/mongodbreceiver/factory.h"

namespace quarnel::mongodbreceiver {
namespace {

using namespace std::chrono_literals;

// The factory's default, the section decoded over it, the validation walk.
Error DecodeAndValidate(const std::string& yaml, Config* out = nullptr) {
  auto def = NewFactory()->CreateDefaultConfig();
  // A copy of the factory's record, so decoding does not write into the default object and keys
  // missing from the YAML keep their default values.
  Config c = *component::RecordOf<Config>(def);
  // Empty text skips parsing and decoding, which leaves the plain factory defaults to be
  // validated.
  if (!yaml.empty()) {
    auto v = cfgmap::ParseYAML(yaml);
    if (!v.ok()) return v.error();
    // A parse or decode error returns here, before *out is written; callers therefore assert on
    // the error before they read the Config.
    if (Error err = cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&c)) return err;
  }
  // Written before validation, so the decoded values reach the caller even when the validation
  // then fails.
  if (out != nullptr) *out = c;
  return cfgmap::Validate(c);
}

// Pins the values a user gets without writing a key, and that they validate as they stand. A
// changed default in the structs or in DefaultControllerConfig shows up here.
TEST(MongodbConfigTest, FactoryDefaults) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "mongodb");
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Beta);
  Config c;
  ASSERT_FALSE(DecodeAndValidate("", &c));
  ASSERT_EQ(c.hosts.size(), 1u);
  EXPECT_EQ(c.hosts[0].endpoint, "localhost:27017");
  EXPECT_EQ(c.timeout, 1min);
  // Zero while the client's timeout above is one minute: the two agree only once a timeout key is
  // present.
  EXPECT_EQ(c.controller.timeout, 0s);
  EXPECT_EQ(c.controller.collection_interval, 1min);
  EXPECT_EQ(c.controller.initial_delay, 1s);
  EXPECT_FALSE(c.tls.insecure);
  EXPECT_FALSE(c.logs_builder.events.db_server_query_sample.enabled);
  EXPECT_FALSE(c.logs_builder.events.db_server_top_query.enabled);
  EXPECT_EQ(c.query_sample_collection.max_rows_per_query, 100u);
  EXPECT_EQ(c.top_query_collection.top_query_count, 500);
  EXPECT_EQ(c.top_query_collection.query_plan_cache_ttl, 10min);
  EXPECT_EQ(c.ConnectionString(), "mongodb://localhost:27017");
  EXPECT_FALSE(c.SendsCredential());
}

// The key is bound twice, in the squashed controller and in Config itself, and one occurrence has
// to reach both.
TEST(MongodbConfigTest, OneTimeoutKeySetsBothTimeouts) {
  Config c;
  ASSERT_FALSE(DecodeAndValidate("timeout: 10s\n", &c));
  EXPECT_EQ(c.timeout, 10s);
  EXPECT_EQ(c.controller.timeout, 10s);
}

// Metrics and logs builders each hold their own resource_attributes, filled from the same YAML
// section. The test would fail if decoding stopped at the first struct that takes the key.
TEST(MongodbConfigTest, OneResourceSectionForMetricsAndEvents) {
  Config c;
  ASSERT_FALSE(
      DecodeAndValidate("resource_attributes:\n"
                        "  server.port: {override_value: 12345}\n"
                        "  server.address: {events_include: [{strict: db1}]}\n"
                        "events: {db.server.query_sample: {enabled: true}}\n",
                        &c));
  EXPECT_EQ(c.metrics_builder.resource_attributes.server_port.override_value, 12345);
  EXPECT_EQ(c.logs_builder.resource_attributes.server_port.override_value, 12345);
  // Asserted rather than expected, because the next line dereferences the optional.
  ASSERT_TRUE(c.logs_builder.resource_attributes.server_address.events_include.has_value());
  EXPECT_EQ(c.logs_builder.resource_attributes.server_address.events_include->size(), 1u);
  EXPECT_TRUE(c.logs_builder.events.db_server_query_sample.enabled);
  // Turning on one event must not turn on the other.
  EXPECT_FALSE(c.logs_builder.events.db_server_top_query.enabled);
  EXPECT_EQ(NewFactory()->LogsStability(), component::StabilityLevel::Development);
}

TEST(MongodbConfigTest, ValidationMessages) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;  // empty: valid
  };
  // The expected text is the entire message. The first case has a bad scheme and a lone user name
  // as well, and shows that an empty host list hides both. The case with the event on breaks all
  // six limits at once, so it also fixes the order in which they are reported. The last case shows
  // that faults from separate checks are joined with "; ".
  const Case cases[] = {
      {"no hosts, other faults unreported", "hosts: []\nscheme: x\nusername: u\n",
       "no hosts were specified in the config"},
      {"two empty endpoints", "hosts: [{endpoint: ''}, {endpoint: ''}]\n",
       "no endpoint specified for one of the hosts; no endpoint specified for one of the hosts"},
      {"scheme case counts", "scheme: MongoDB\n", "invalid scheme \"MongoDB\", must be \"mongodb\" or \"mongodb+srv\""},
      {"srv with two hosts", "scheme: mongodb+srv\nhosts: [{endpoint: a:1}, {endpoint: b:1}]\n",
       "mongodb+srv scheme requires exactly one host"},
      {"srv with one host", "scheme: mongodb+srv\nhosts: [{endpoint: a.example}]\n", ""},
      {"user without password", "username: u\n", "username provided without password"},
      {"password without user", "password: p\n", "password provided without user"},
      {"rows 0 with events off", "query_sample_collection: {max_rows_per_query: 0}\n",
       "query_sample_collection.max_rows_per_query must be greater than 0"},
      {"top query limits ignored while the event is off", "top_query_collection: {top_query_count: 0}\n", ""},
      {"top query limits with the event on",
       "events: {db.server.top_query: {enabled: true}}\n"
       "top_query_collection: {top_query_count: 0, max_query_sample_count: 0, max_explain_each_interval: -1,"
       " query_plan_cache_size: -1, collection_interval: 0s, query_plan_cache_ttl: 0s}\n",
       "top_query_collection.top_query_count must be greater than 0; "
       "top_query_collection.max_query_sample_count must be greater than 0; "
       "top_query_collection.max_explain_each_interval must not be negative; "
       "top_query_collection.query_plan_cache_size must not be negative; "
       "top_query_collection.collection_interval must be greater than 0; "
       "top_query_collection.query_plan_cache_ttl must be greater than 0"},
      {"several faults joined", "scheme: x\npassword: p\n",
       "invalid scheme \"x\", must be \"mongodb\" or \"mongodb+srv\"; password provided without user"},
  };
  for (const Case& c : cases) {
    Error err = DecodeAndValidate(c.yaml);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      // Ends the whole test if no error came back, since the message compared next would mean
      // nothing.
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(), c.want) << c.name;
    }
  }
}

TEST(MongodbConfigTest, TLSLoadErrorIsReported) {
  Error err = DecodeAndValidate("tls: {ca_file: /nonexistent/ca.pem}\n");
  ASSERT_TRUE(err);
  // Only the prefix is compared, as the rest comes from the TLS loader; rfind with position 0
  // matches solely at the start of the text.
  EXPECT_EQ(err.Message().rfind("error loading tls configuration: ", 0), 0u) << err.Message();
}

// Every TLS key applies as for the other clients; none is refused.
TEST(MongodbConfigTest, TLSKeysOfEveryClient) {
  // Each text is decoded over fresh defaults, so no key carries over to the next round.
  for (const char* yaml :
       {"tls: {min_version: '1.3'}\n", "tls: {min_version: '1.2', max_version: '1.2'}\n",
        "tls: {insecure: true, server_name_override: db.example}\n",
        "tls: {cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]}\n", "tls: {insecure_skip_verify: true}\n"}) {
    Error err = DecodeAndValidate(yaml);
    EXPECT_FALSE(err) << yaml << ": " << err.Message();
  }
}

TEST(MongodbConfigTest, CredentialAndConnectionString) {
  Config c;
  // The password holds characters that are reserved in a URI. It must arrive in the credential
  // unchanged, with no percent-encoding, because it does not travel inside the connection string.
  ASSERT_FALSE(DecodeAndValidate(
      "hosts: [{endpoint: 'db1:27017'}, {endpoint: 'db2:27018'}]\nusername: u\npassword: 's3cret@:/'\n"
      "auth_source: admin\nauth_mechanism_properties: {SERVICE_NAME: mongodb}\n",
      &c));
  EXPECT_EQ(c.ConnectionString(), "mongodb://db1:27017,db2:27018");  // never the credential
  EXPECT_TRUE(c.SendsCredential());
  const Credential cred = c.BuildCredential();
  EXPECT_EQ(cred.username, "u");
  EXPECT_EQ(cred.password, "s3cret@:/");
  EXPECT_TRUE(cred.password_set);
  EXPECT_EQ(cred.auth_source, "admin");
  EXPECT_EQ(cred.auth_mechanism_properties.at("SERVICE_NAME"), "mongodb");

  // A mechanism with neither name nor password passes validation and still counts as a credential
  // to send.
  Config mech;
  ASSERT_FALSE(DecodeAndValidate("auth_mechanism: MONGODB-X509\n", &mech));
  EXPECT_TRUE(mech.SendsCredential());
}

// Marshalling is the way a configuration gets printed, so the opaque password must come out as a
// placeholder while the user name stays readable.
TEST(MongodbConfigTest, PrintedConfigurationHidesThePassword) {
  Config c;
  ASSERT_FALSE(DecodeAndValidate("username: u\npassword: hunter2\n", &c));
  cfgmap::Conf shown = cfgmap::Conf::New();
  ASSERT_FALSE(shown.Marshal(c));
  EXPECT_EQ(shown.Get("password").str(), "[REDACTED]");
  EXPECT_EQ(shown.Get("username").str(), "u");
}

// Covers both reasons and the empty answer of a default Config, which means that secondaries are
// looked for.
TEST(MongodbConfigTest, SecondaryDiscoverySkipReason) {
  Config direct;
  direct.direct_connection = true;
  EXPECT_EQ(direct.SecondaryDiscoverySkipReason(), "direct_connection is enabled");
  Config srv;
  srv.scheme = "mongodb+srv";
  EXPECT_EQ(srv.SecondaryDiscoverySkipReason(),
            "the mongodb+srv scheme applies TLS that secondary connections cannot inherit");
  EXPECT_EQ(Config{}.SecondaryDiscoverySkipReason(), "");
}

}  // namespace
}  // namespace quarnel::mongodbreceiver
