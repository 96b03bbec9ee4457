/*
 * Checks the OTLP receiver's configuration by the route the service takes: Configure hands YAML
 * and the receiver's factory to the service's helper, and the tests read the resulting record or
 * its error. They cover which sections count as present, the defaults a bare section gets, and the
 * cleaning of URL paths. The last test looks at the factory itself and its place in the component
 * table.
 */
#include "receiver/otlpreceiver/config.h"
#include "service/internal/testutil/configure.h"

#include <gtest/gtest.h>

#include "cfgmap/yaml.h"
#include "components/components.h"
#include "receiver/otlpreceiver/factory.h"

namespace quarnel::otlpreceiver {
namespace {

// The configuration as the service makes it.
Result<component::ConfigPtr> Configure(std::string_view yaml) {
  return service::testutil::Configure(NewFactory(), yaml);
}

TEST(OTLPReceiverConfigTest, ProtocolSectionsAndValidation) {
  struct Case {
    const char* yaml;
    const char* err;  // empty: valid
    // Whether the section is expected to be in force, as HasValue reports it.
    bool grpc;
    bool http;
  };
  // A key with nothing after it, such as "grpc:", is enough to switch that protocol on with its
  // defaults, while an empty "protocols:" switches on neither. An unknown protocol is an error,
  // not a warning.
  const Case cases[] = {
      {"", "must specify at least one protocol when using the OTLP receiver", false, false},
      {"protocols:", "must specify at least one protocol when using the OTLP receiver", false, false},
      {"protocols:\n  grpc:", "", true, false},
      {"protocols:\n  http:", "", false, true},
      {"protocols:\n  grpc:\n  http:", "", true, true},
      {"protocols:\n  thrift:", "'protocols' has invalid keys: thrift", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<component::ConfigPtr> cfg = Configure(c.yaml);
    if (*c.err != 0) {
      ASSERT_FALSE(cfg.ok());
      EXPECT_NE(cfg.error().Message().find(c.err), std::string::npos) << cfg.error().Message();
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    const Config* rc = component::RecordOf<Config>(*cfg);
    // An ASSERT, because the record is dereferenced right after.
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(rc->protocols.grpc.HasValue(), c.grpc);
    EXPECT_EQ(rc->protocols.http.HasValue(), c.http);
  }
}

TEST(OTLPReceiverConfigTest, DefaultsOfPresentSections) {
  // Both sections are written but left bare, so the values read below are the receiver's defaults.
  Result<component::ConfigPtr> cfg = Configure("protocols:\n  grpc:\n  http:");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const Config* rc = component::RecordOf<Config>(*cfg);
  const configgrpc::ServerConfig& g = *rc->protocols.grpc.Get();
  EXPECT_EQ(g.net_addr.endpoint, "localhost:4317");
  EXPECT_EQ(g.read_buffer_size, 524288);
  const HTTPConfig& h = *rc->protocols.http.Get();
  EXPECT_EQ(h.server_config.net_addr.endpoint, "localhost:4318");
  // TLS is off and both timeouts are zero because DefaultConfig clears them.
  EXPECT_FALSE(h.server_config.tls.HasValue());
  EXPECT_EQ(h.server_config.write_timeout, cfgmap::Duration{});
  EXPECT_EQ(h.server_config.read_header_timeout, cfgmap::Duration{});
  // DefaultConfig leaves this one alone, so it is compared with the HTTP server's own default
  // instead of a fixed number.
  EXPECT_EQ(h.server_config.idle_timeout, confighttp::NewDefaultServerConfig().idle_timeout);
  EXPECT_EQ(h.traces_url_path.Path(), "/v1/traces");
  EXPECT_EQ(h.metrics_url_path.Path(), "/v1/metrics");
  EXPECT_EQ(h.logs_url_path.Path(), "/v1/logs");
}

TEST(OTLPReceiverConfigTest, URLPathsAreSanitized) {
  struct Case {
    const char* value;
    const char* path;  // empty: fails
  };
  // Of a full URL only the path is kept: scheme, host, port, query and fragment go. Percent
  // escapes are decoded, so "%20" turns into a blank. '%zz' fails as it is no hex escape, and
  // ':bad' as its scheme is missing. The quotes belong to YAML.
  const Case cases[] = {
      {"custom/logs", "/custom/logs"},
      {"/custom/logs", "/custom/logs"},
      {"''", "/"},
      {"https://example.com:4318/a/b?x=1#f", "/a/b"},
      {"/a%20b", "/a b"},
      {"'%zz'", ""},
      {"':bad'", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Only the logs path is set here; the value goes into the YAML as it stands, quotes included.
    Result<component::ConfigPtr> cfg = Configure(std::string("protocols:\n  http:\n    logs_url_path: ") + c.value);
    if (*c.path == 0) {
      ASSERT_FALSE(cfg.ok());
      EXPECT_NE(cfg.error().Message().find("invalid HTTP URL path set for signal: "), std::string::npos)
          << cfg.error().Message();
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    EXPECT_EQ(component::RecordOf<Config>(*cfg)->protocols.http.Get()->logs_url_path.Path(), c.path);
  }
}

TEST(OTLPReceiverFactoryTest, TypeStabilitiesAndTable) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "otlp");
  EXPECT_EQ(f->TracesStability(), component::StabilityLevel::Stable);
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Stable);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevel::Stable);
  EXPECT_EQ(f->ProfilesStability(), component::StabilityLevel::Alpha);
  Result<component::factory::Factories> table = components::Components();
  ASSERT_TRUE(table.ok()) << table.error().Message();
  // Being in this table is what lets a configuration name the receiver by its type.
  EXPECT_TRUE(table->receivers.count(component::MustNewType("otlp")));
}

}  // namespace
}  // namespace quarnel::otlpreceiver
