/*
 * Checks how the receiver's configuration is decoded, validated, printed and reloaded. Apart from
 * the defaults test and the file test, which build their objects directly, the tests pass YAML
 * text to DecodeConfig, which runs the key decoder and then validation on a fresh Config. Tables
 * of bad input go through ErrorOf, which turns the outcome into one string to search. The
 * remaining tests keep the decoded Config and look at its jobs, its secrets or the warnings logged
 * for it.
 */
#include "receiver/prometheusreceiver/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "cfgmap/codec.h"
#include "cfgmap/testing/conf.h"
#include "internal/base/testing/tempdir.h"

namespace quarnel::prometheusreceiver {
namespace {

using ::testing::HasSubstr;

// Decoding starts from a default Config, so keys absent from the YAML keep their defaults.
// Validation runs only on a record that decoded without error, and the first failure of either
// step is what the caller gets.
Result<Config> DecodeConfig(std::string_view yaml) {
  Config cfg;
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(yaml);
  if (Error err = conf.Unmarshal(&cfg)) return err;
  if (Error err = cfgmap::Validate(cfg)) return err;
  return cfg;
}

// Success gives a fixed marker instead of an empty string, so a row that wrongly passes shows up
// readably in the failure output.
std::string ErrorOf(std::string_view yaml) {
  Result<Config> cfg = DecodeConfig(yaml);
  return cfg.ok() ? std::string("<no error>") : cfg.error().Message();
}

// The text ends with a newline at the indentation of config's children. A test can therefore
// append a top-level section directly, or add a key inside config by indenting it two spaces.
constexpr std::string_view kJob = R"(
config:
  scrape_configs:
    - job_name: node
      static_configs: [{targets: ["localhost:9100"]}]
)";

TEST(PrometheusConfig, Defaults) {
  Config cfg;
  EXPECT_FALSE(cfg.trim_metric_suffixes);
  // The field is built with Default(...), yet Get() gives null until the section appears in the
  // configuration: the default values alone do not switch the allocator on.
  EXPECT_EQ(cfg.target_allocator.Get(), nullptr);
  EXPECT_FALSE(cfg.api_server.enabled);
  EXPECT_EQ(cfg.api_server.max_connections, 512);
  EXPECT_EQ(cfg.api_server.server_config.net_addr.endpoint, "127.0.0.1:9090");
  EXPECT_EQ(cfg.api_server.server_config.net_addr.transport, "tcp");
  EXPECT_EQ(cfg.api_server.server_config.read_timeout, std::chrono::minutes(10));
  EXPECT_EQ(cfg.config.doc.global.scrape_interval, std::chrono::minutes(1));
  EXPECT_EQ(cfg.config.doc.global.scrape_timeout, std::chrono::seconds(10));
  EXPECT_EQ(cfg.config.doc.global.metric_name_escaping_scheme, "allow-utf-8");
  EXPECT_FALSE(cfg.config.ContainsScrapeConfigs());
}

// Each row is decoded and validated as a whole configuration, and want needs to be just a part of
// the message.
TEST(PrometheusConfig, ValidationErrors) {
  struct Case {
    std::string_view name;
    std::string yaml;
    std::string want;  // "" passes
  };
  // Some rows pin more than the text. The unsupported features come out in name order although the
  // YAML gives rule_files first; with both TLS files absent the certificate is the one reported;
  // and the API server's transport is checked although enabled is left at false.
  const Case cases[] = {
      {"global only", "config: {global: {scrape_interval: 30s}}",
       "no Prometheus scrape_configs or target_allocator set"},
      {"no section", "trim_metric_suffixes: true", "no Prometheus scrape_configs or target_allocator set"},
      {"global with an allocator",
       "config: {global: {scrape_interval: 30s}}\ntarget_allocator: {endpoint: 'http://ta:80', interval: 30s, "
       "collector_id: c1}",
       ""},
      {"a job", std::string(kJob), ""},
      {"unsupported features", std::string(kJob) + "  rule_files: [a.yml]\n  remote_write: [{url: 'http://x/'}]\n",
       "unsupported features:\n\tremote_write\n\trule_files"},
      {"missing cert file",
       "config:\n  scrape_configs:\n    - job_name: j\n      tls_config: {cert_file: /nonexistent/c.pem, key_file: "
       "/nonexistent/k.pem}\n      static_configs: [{targets: [a:1]}]\n",
       "error checking client cert file \"/nonexistent/c.pem\": stat /nonexistent/c.pem: No such file or directory"},
      {"missing credentials file",
       "config:\n  scrape_configs:\n    - job_name: j\n      authorization: {credentials_file: /nonexistent/t}\n",
       "error checking authorization credentials file \"/nonexistent/t\""},
      {"engine error", "config: {scrape_configs: [{job_name: ''}]}",
       "prometheus receiver: failed to unmarshal yaml to prometheus config object: job_name is empty"},
      {"api server transport", std::string(kJob) + "api_server: {server_config: {transport: carrier-pigeon}}",
       "transport type \"carrier-pigeon\""},
  };
  for (const Case& c : cases) {
    std::string got = ErrorOf(c.yaml);
    // An empty want has to be compared exactly, since every string contains the empty one and
    // HasSubstr would accept any error.
    if (c.want.empty()) {
      EXPECT_EQ(got, "<no error>") << c.name;
    } else {
      EXPECT_THAT(got, HasSubstr(c.want)) << c.name;
    }
  }
}

// Every row has a valid scrape job in front of the allocator section, so an error can come only
// from that section.
TEST(PrometheusConfig, TargetAllocatorValidation) {
  struct Case {
    std::string_view section, want;
  };
  // An absolute path is accepted as an endpoint but host:port without a scheme is not. An
  // unexpanded ${POD_NAME} is refused as a collector ID just like a missing one, a missing
  // interval reads as 0s, and http_scrape_config rejects a key that belongs to a scrape job.
  const Case cases[] = {
      {"{endpoint: 'http://ta:80', interval: 30s, collector_id: c1}", ""},
      {"{endpoint: '/var/run/ta', interval: 30s, collector_id: c1}", ""},
      {"{endpoint: 'ta:80', interval: 30s, collector_id: c1}", "TargetAllocator endpoint is not valid: ta:80"},
      {"{endpoint: 'http://ta:80', interval: 30s}", "CollectorID is not a valid ID"},
      {"{endpoint: 'http://ta:80', interval: 30s, collector_id: '${POD_NAME}'}", "CollectorID is not a valid ID"},
      {"{endpoint: 'http://ta:80', collector_id: c1}", "interval must be a positive duration, got 0s"},
      {"{endpoint: 'http://ta:80', interval: 30s, collector_id: c1, http_scrape_config: {scrape_interval: 1s}}",
       "failed to unmarshal yaml to prometheus config object: field scrape_interval not found"},
  };
  for (const Case& c : cases) {
    std::string got = ErrorOf(std::string(kJob) + "target_allocator: " + std::string(c.section));
    if (c.want.empty()) {
      EXPECT_EQ(got, "<no error>") << c.section;
    } else {
      EXPECT_THAT(got, HasSubstr(c.want)) << c.section;
    }
  }
  // The accepted form with its optional parts: timeout sits beside endpoint in the YAML but lands
  // in the client settings, and the nested password must stay readable through Value().
  Result<Config> cfg = DecodeConfig(std::string(kJob) +
                                    "target_allocator: {endpoint: 'http://ta:80', interval: 30s, collector_id: c1, "
                                    "timeout: 3s, http_sd_config: {}, http_scrape_config: {basic_auth: {username: u, "
                                    "password: p}}}");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const TargetAllocatorConfig* ta = cfg->target_allocator.Get();
  ASSERT_NE(ta, nullptr);
  EXPECT_EQ(ta->client.timeout, std::chrono::seconds(3));
  ASSERT_TRUE(ta->http_scrape_config);
  ASSERT_TRUE(ta->http_scrape_config->client.basic_auth);
  EXPECT_EQ(ta->http_scrape_config->client.basic_auth->password.Value(), "p");
}

// A job without a fallback protocol gets PrometheusText0.0.4, while one that names its own keeps
// it. The reload must lose neither secrets nor the labels of static targets.
TEST(PrometheusConfig, FallbackProtocolAndReload) {
  Result<Config> cfg = DecodeConfig(R"(
config:
  scrape_configs:
    - job_name: a
      basic_auth: {username: u, password: hunter2}
      static_configs: [{targets: ["h:1"], labels: {env: prod}}]
    - job_name: b
      fallback_scrape_protocol: OpenMetricsText1.0.0
      static_configs: [{targets: ["h:2"]}]
)");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  // A reference into the document, not a copy, so the checks after Reload() look at the reloaded
  // jobs.
  auto& jobs = cfg->config.doc.scrape_configs;
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].fallback_scrape_protocol, "PrometheusText0.0.4");
  EXPECT_EQ(jobs[1].fallback_scrape_protocol, "OpenMetricsText1.0.0");
  ASSERT_FALSE(cfg->config.Reload());
  ASSERT_TRUE(jobs[0].http_client.basic_auth);
  // Had the reload gone through the printed form, this would read "[REDACTED]".
  EXPECT_EQ(jobs[0].http_client.basic_auth->password.Value(), "hunter2");
  ASSERT_EQ(jobs[0].static_configs.size(), 1u);
  EXPECT_EQ(jobs[0].static_configs[0].labels.Get("env"), "prod");
}

TEST(PrometheusConfig, SecretsPrintRedacted) {
  Result<Config> cfg = DecodeConfig(R"(
config:
  scrape_configs:
    - job_name: a
      basic_auth: {username: u, password: hunter2}
      static_configs: [{targets: ["h:1"]}]
)");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  // One body serves both modes: the password must be found exactly when unredacted is true, and
  // the mask exactly when it is false.
  for (bool unredacted : {false, true}) {
    cfgmap::Conf out = cfgmap::Conf::New();
    ASSERT_FALSE(out.Marshal(*cfg, {.opaque_unredacted = unredacted}));
    std::string printed = ToJson(out.ToStringMap());
    EXPECT_EQ(printed.find("hunter2") != std::string::npos, unredacted) << printed;
    EXPECT_EQ(printed.find("[REDACTED]") != std::string::npos, !unredacted) << printed;
    // This is the mask Prometheus itself writes; it must appear in neither mode.
    EXPECT_EQ(printed.find("<secret>"), std::string::npos) << printed;
  }
}

// Two of the three rules write to __name__ and the third writes to b, so two warnings are
// expected: they are counted per rule, not per job.
TEST(PrometheusConfig, RenamingWarningPerRule) {
  Result<Config> cfg = DecodeConfig(R"(
config:
  scrape_configs:
    - job_name: a
      static_configs: [{targets: ["h:1"]}]
      metric_relabel_configs:
        - {source_labels: [__name__], regex: 'x_(.*)', target_label: __name__, replacement: 'y_$1'}
        - {source_labels: [__name__], regex: 'z', target_label: __name__, replacement: 'w'}
        - {source_labels: [a], target_label: b}
)");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  auto logs = std::make_shared<ObserverCore>();
  ConfigWarnings(Logger(logs), *cfg);
  auto warned = logs->WithMessage(
      "metric renaming using metric_relabel_configs will result in unknown-typed metrics without a unit or "
      "description");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].Find("job")->AsString(), "a");
}

// The files hold a single letter, which is no certificate or key: existence is all that is
// checked.
TEST(PrometheusConfig, FilesThatExistPass) {
  fstest::TempDir dir("promcfg");
  const std::string cert = dir / "c.pem", key = dir / "k.pem";
  std::ofstream(cert) << "x";
  std::ofstream(key) << "x";
  promconfig::HTTPClientConfig c;
  c.tls_config.cert_file = cert;
  c.tls_config.key_file = key;
  EXPECT_FALSE(ValidateHTTPClientConfig(c));
  // The certificate path still exists, so the check gets past it and fails on the key.
  c.tls_config.key_file = dir / "missing.pem";
  EXPECT_THAT(ValidateHTTPClientConfig(c).Message(), HasSubstr("error checking client key file"));
}

}  // namespace
}  // namespace quarnel::prometheusreceiver
