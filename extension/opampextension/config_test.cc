/*
 * Runs YAML snippets through the same steps as the service (factory default, decode, validation)
 * and checks the resulting record or the exact error text. Configure is the shared path: the tests
 * of validation, accessors and TLS feed it a snippet and then query the server or capabilities
 * part of what it returns. No client is ever built, so the factory gets a maker that only fails.
 * The feature gate is process-wide state: the validation table counts on it being off, and one
 * test turns it on for itself.
 */
#include "extension/opampextension/config.h"

#include <gtest/gtest.h>

#include "cfgmap/yaml.h"
#include "extension/opampextension/factory.h"
#include "featuregate/testing/gate.h"

namespace quarnel::opampextension {
namespace {

// Satisfies the factory's client parameter. Creating the default configuration needs no client,
// and a test that did ask for one would get this error instead of a connection.
Result<std::shared_ptr<opamp::Client>> NoClient(const OpAMPServer&, const Logger&) {
  return Error::New("no client in configuration tests");
}

// The configuration as the service makes it: the factory's default, the
// section decoded over it, then the validation walk.
Result<Config> Configure(const std::string& yaml) {
  // Decoding starts from the factory's record so that keys absent from the YAML keep their
  // defaults, such as 5s for ppid_poll_interval.
  component::ConfigPtr cfg = NewFactory(NoClient)->CreateDefaultConfig();
  Result<cfgmap::Value> v = cfgmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  // YAML that is not a map, such as an empty document, becomes an empty section and leaves only
  // the defaults.
  cfgmap::Conf section = v->IsMap() ? cfgmap::Conf::NewFromStringMap(v->map()) : cfgmap::Conf::New();
  if (Error err = section.Unmarshal(cfg.get())) return err;
  // Validation has to follow decoding, since it judges the merged record; a decoding error is
  // returned before it and hides any validation error.
  if (Error err = component::RecordOf<Config>(cfg)->Validate()) return err;
  return *component::RecordOf<Config>(cfg);
}

TEST(OpampConfigTest, DefaultsAndFactory) {
  auto factory = NewFactory(NoClient);
  EXPECT_EQ(factory->Type().String(), "opamp");
  EXPECT_EQ(factory->Stability(), component::StabilityLevel::Alpha);
  Config d = DefaultConfig();
  EXPECT_FALSE(d.server.ws.HasValue() || d.server.http.HasValue());
  EXPECT_TRUE(d.instance_uid.empty());
  EXPECT_EQ(d.ppid, 0);
  EXPECT_EQ(d.ppid_poll_interval, std::chrono::seconds(5));
  // 18437 = 1 (status) + 4 (effective config) + 2048 (health) + 16384 (available components); the
  // restart bit, 1024, is off by default.
  EXPECT_EQ(d.capabilities.ToAgentCapabilities(), 18437u);
  EXPECT_FALSE(RemoteRestartsGate().IsEnabled());
  EXPECT_EQ(RemoteRestartsGate().FromVersion(), "v0.145.0");
}

// Messages are compared whole, so each row also fixes the wording users see. The two rejected
// instance_uid rows differ in kind: one is no identifier at all, while the other looks like a ULID
// but starts with 8. A ULID's 26 base-32 characters hold 130 bits for a 128-bit value, so its
// first character can be at most 7. The accepted rows cover a ULID and a UUID in braces.
TEST(OpampConfigTest, ValidationErrors) {
  struct Case {
    const char* yaml;
    const char* error;  // empty: valid
  } cases[] = {
      {"{}", "opamp server must have at least ws or http set"},
      {"server: {ws: {endpoint: ws://a}, http: {endpoint: http://a}}", "opamp server must have only ws or http set"},
      {"server: {ws: {}}", "opamp server endpoint must be provided"},
      {"server: {http: {endpoint: ''}}", "opamp server endpoint must be provided"},
      {"server: {ws: {endpoint: ws://a, socket: {transport: tcp, endpoint: x}}}",
       "socket::transport must be \"unix\" or \"npipe\""},
      {"server: {http: {endpoint: http://a, socket: {transport: unix}}}", "socket::endpoint must be provided"},
      {"server: {http: {endpoint: http://a, polling_interval: -1s}}", "polling interval must be 0 or greater"},
      {"server: {ws: {endpoint: ws://a}}\nreports_raw_config: true\ncapabilities: {reports_effective_config: false}",
       "reports_raw_config requires reports_effective_config to be enabled"},
      {"server: {ws: {endpoint: ws://a}}\ninstance_uid: not-a-uid", "opamp instance_uid is invalid"},
      {"server: {ws: {endpoint: ws://a}}\ninstance_uid: 8ZZZZZZZZZZZZZZZZZZZZZZZZZ", "opamp instance_uid is invalid"},
      {"server: {ws: {endpoint: ws://a}}\ncapabilities: {accepts_restart_command: true}",
       "extension.opampextension.RemoteRestarts feature gate must be enabled to use the accepts_restart_command "
       "capability"},
      {"server: {ws: {endpoint: ws://a}}\ninstance_uid: 01ARZ3NDEKTSV4RRFFQ69G5FAV", ""},
      {"server: {ws: {endpoint: ws://a}}\ninstance_uid: '{0190f3c2-7b1e-7c3a-9d4e-2f1a6b8c9d0e}'", ""},
      {"server: {ws: {endpoint: ws://a, socket: {transport: unix, endpoint: /run/o.sock}}}", ""},
  };
  for (const Case& c : cases) {
    Result<Config> cfg = Configure(c.yaml);
    if (*c.error == '\0') {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // good result.
      EXPECT_TRUE(cfg.ok()) << c.yaml << ": " << cfg.error().Message();
    } else {
      // An assertion, not an expectation, because the next line reads the error and needs one to
      // exist.
      ASSERT_FALSE(cfg.ok()) << c.yaml;
      EXPECT_EQ(cfg.error().Message(), c.error) << c.yaml;
    }
  }
}

TEST(OpampConfigTest, RestartCapabilityNeedsTheGate) {
  // The gate must be on before Configure runs, because validation reads it; the same YAML is
  // refused in ValidationErrors, where the gate is off.
  featuregate::testing::ScopedGate on(RemoteRestartsGate(), true);
  Result<Config> cfg = Configure("server: {ws: {endpoint: ws://a}}\ncapabilities: {accepts_restart_command: true}");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  // 18437 | 1024 = 19461: the restart bit is added to the default ones.
  EXPECT_EQ(cfg->capabilities.ToAgentCapabilities(), 18437u | 1024u);
  // With the three reports off and the restart command left at its default of false, only the
  // status bit remains, so no setting removes it.
  Capabilities none{.reports_effective_config = false, .reports_health = false, .reports_available_components = false};
  EXPECT_EQ(none.ToAgentCapabilities(), 1u);
}

// Checks that the accessors give the same answers whichever of ws or http is set. An unset polling
// interval is stored as 0 and read back as 30 s, and a ws server, which has no such field, also
// reports 30 s.
TEST(OpampConfigTest, ServerRecordAccessors) {
  struct Case {
    const char* yaml;
    std::string endpoint;
    std::chrono::nanoseconds polling;
    ClientKind kind;
  } cases[] = {
      {"server: {http: {endpoint: 'http://m:4320/v1/opamp'}}", "http://m:4320/v1/opamp", std::chrono::seconds(30),
       ClientKind::HTTP},
      {"server: {http: {endpoint: 'http://m', polling_interval: 2s}}", "http://m", std::chrono::seconds(2),
       ClientKind::HTTP},
      {"server: {ws: {endpoint: 'ws://m'}}", "ws://m", std::chrono::seconds(30), ClientKind::WebSocket},
  };
  for (const Case& c : cases) {
    Result<Config> cfg = Configure(c.yaml);
    ASSERT_TRUE(cfg.ok()) << c.yaml << ": " << cfg.error().Message();
    EXPECT_EQ(cfg->server.GetEndpoint(), c.endpoint);
    EXPECT_EQ(cfg->server.GetPollingInterval(), c.polling) << c.yaml;
    EXPECT_EQ(cfg->server.GetClientKind(), c.kind);
  }

  // The authenticator named here is not defined anywhere in the test. That passes because
  // Configure runs only Validate, while references are checked separately by CheckReferences.
  Result<Config> cfg = Configure(
      "server: {http: {endpoint: 'http://m', headers: {x-api-key: s3cret}, auth: oauth2client/a, "
      "socket: {transport: unix, endpoint: /run/o.sock}}}");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  auto headers = cfg->server.GetHeaders();
  ASSERT_EQ(headers.count("x-api-key"), 1u);
  // An opaque string gives up its real value only through an explicit conversion like this one;
  // the marshalling check below shows the other side.
  EXPECT_EQ(std::string(headers.at("x-api-key")), "s3cret");
  EXPECT_EQ(cfg->server.GetAuthExtensionID().String(), "oauth2client/a");
  ASSERT_NE(cfg->server.GetSocket(), nullptr);
  EXPECT_EQ(cfg->server.GetSocket()->endpoint, "/run/o.sock");
  // With neither ws nor http set, the accessors fall back to empty values or null rather than
  // reading an unset optional.
  EXPECT_EQ(OpAMPServer{}.GetEndpoint(), "");
  EXPECT_EQ(OpAMPServer{}.GetSocket(), nullptr);
  EXPECT_TRUE(OpAMPServer{}.GetHeaders().empty());

  // Headers are opaque: the written configuration hides them.
  component::ConfigPtr erased = component::NewConfig(*cfg);
  cfgmap::Conf shown = cfgmap::Conf::New();
  ASSERT_FALSE(shown.Marshal(*erased));
  // Searches the whole JSON text, so the secret would be found under whatever key it leaked.
  EXPECT_EQ(ToJson(shown.ToStringMap()).find("s3cret"), std::string::npos);
}

TEST(OpampConfigTest, TLSOnlyForSecureSchemes) {
  // A CA file that cannot be loaded works as a probe: an error shows that the TLS settings were
  // read, success that they were skipped. The WSS row also shows that the scheme is matched
  // without regard to case.
  const std::string missing_ca = "tls: {ca_file: /nonexistent/ca.pem}";
  struct Case {
    std::string yaml;
    bool want_error;
  } cases[] = {
      {"server: {ws: {endpoint: 'ws://m', " + missing_ca + "}}", false},
      {"server: {http: {endpoint: 'http://m', " + missing_ca + "}}", false},
      {"server: {ws: {endpoint: 'WSS://m', " + missing_ca + "}}", true},
      {"server: {http: {endpoint: 'https://m', " + missing_ca + "}}", true},
  };
  for (const Case& c : cases) {
    Result<Config> cfg = Configure(c.yaml);
    ASSERT_TRUE(cfg.ok()) << c.yaml << ": " << cfg.error().Message();
    Result<std::shared_ptr<configtls::TLSContext>> tls = cfg->server.GetTLSConfig(Context::Background());
    EXPECT_EQ(!tls.ok(), c.want_error) << c.yaml;
    if (tls.ok()) {
      // For plain schemes success means a null context, so callers must test the pointer as well
      // as the result.
      EXPECT_EQ(*tls, nullptr) << c.yaml;
    }
  }
  // A secure scheme without a tls section still yields a context, built from default settings.
  Result<Config> ok = Configure("server: {ws: {endpoint: 'wss://m'}}");
  ASSERT_TRUE(ok.ok());
  Result<std::shared_ptr<configtls::TLSContext>> tls = ok->server.GetTLSConfig(Context::Background());
  ASSERT_TRUE(tls.ok()) << tls.error().Message();
  EXPECT_NE(*tls, nullptr);

  // An endpoint that is no URL is refused by validation, as the building of
  // its client would refuse it; its TLS settings refuse it too.
  Result<Config> refused = Configure("server: {ws: {endpoint: 'ws://m:bad/'}}");
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the message comes from the URL parser.
  EXPECT_EQ(refused.error().Message().rfind("parse server endpoint: ", 0), 0u) << refused.error().Message();
  // Filled in directly, since Configure would reject this endpoint and GetTLSConfig would never be
  // reached.
  OpAMPServer bad;
  bad.ws = configoptional::Optional<CommonFields>::Some(CommonFields{.endpoint = "ws://m:bad/"});
  Result<std::shared_ptr<configtls::TLSContext>> parse = bad.GetTLSConfig(Context::Background());
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.error().Message().rfind("parse server endpoint: ", 0), 0u) << parse.error().Message();
}

}  // namespace
}  // namespace quarnel::opampextension
