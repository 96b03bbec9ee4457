/*
 * Feeds small YAML documents to the loader and checks the records, messages and written documents
 * that come out. Most tests go through MustLoad to get a Config and then read its members;
 * Refusals calls Load directly because it needs the error. ToPlain and LoadValue are used as a
 * pair, to show what a written document hides and that it reads back unchanged. The glob test
 * works on real files in a temporary directory, through LoadFile and then GetScrapeConfigs. The
 * last two tests check the duration and size parsers on their own, with tables of accepted and
 * refused texts.
 */
#include "internal/promengine/config/config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "cfgmap/value.h"
#include "internal/base/testing/tempdir.h"

namespace quarnel::promengine::config {
namespace {

using namespace std::chrono_literals;

// ADD_FAILURE marks the test as failed but does not return, so it can stand in a function with a
// return value, where an ASSERT macro would not compile. After a failed load the caller carries on
// with a default Config, so the size of a list has to be asserted before the list is indexed.
Config MustLoad(std::string_view yaml, const LoadOptions& opts = {}) {
  Result<Config> c = Load(yaml, opts);
  if (!c.ok()) ADD_FAILURE() << c.error().Message() << "\n" << yaml;
  return c.ok() ? *c : Config{};
}

// An empty text is a valid document, not an error: the global defaults are filled in and there are
// no jobs.
TEST(ConfigTest, DefaultsOfAnEmptyDocument) {
  Config c = MustLoad("");
  EXPECT_EQ(c.global.scrape_interval, 1min);
  EXPECT_EQ(c.global.scrape_timeout, 10s);
  EXPECT_EQ(c.global.evaluation_interval, 1min);
  EXPECT_EQ(c.global.metric_name_validation_scheme, "utf8");
  EXPECT_EQ(c.global.metric_name_escaping_scheme, "allow-utf-8");
  EXPECT_TRUE(c.scrape_configs.empty());
}

// The three jobs cover the ways a setting gets its value: "plain" leaves everything to the global
// block and the defaults, "fast" overrides the interval but no timeout, and "own" sets both along
// with its protocols.
TEST(ConfigTest, JobsTakeWhatTheyLeaveFromGlobal) {
  Config c = MustLoad(R"(
global:
  scrape_interval: 30s
  sample_limit: 500
  external_labels: {region: eu}
scrape_configs:
  - job_name: plain
  - job_name: fast
    scrape_interval: 5s
    sample_limit: 7
    body_size_limit: 10MB
  - job_name: own
    scrape_interval: 1m
    scrape_timeout: 20s
    scrape_protocols: [PrometheusText0.0.4]
    fallback_scrape_protocol: PrometheusText1.0.0
)");
  ASSERT_EQ(c.scrape_configs.size(), 3u);
  // The outer parentheses keep the preprocessor from splitting the braced list at its comma into
  // extra macro arguments.
  EXPECT_EQ(c.global.external_labels, (labels::Labels{{"region", "eu"}}));
  const ScrapeConfig& plain = c.scrape_configs[0];
  EXPECT_EQ(plain.scrape_interval, 30s);
  // Neither the job nor the global block sets a timeout, so the 10s default applies; it fits
  // inside the 30s interval and is left alone.
  EXPECT_EQ(plain.scrape_timeout, 10s);
  EXPECT_EQ(plain.metrics_path, "/metrics");
  EXPECT_EQ(plain.scheme, "http");
  EXPECT_TRUE(plain.honor_timestamps);
  EXPECT_TRUE(plain.enable_compression);
  EXPECT_TRUE(plain.http_client.follow_redirects);
  EXPECT_TRUE(plain.http_client.enable_http2);
  EXPECT_EQ(plain.limits.sample_limit, 500u);
  EXPECT_EQ(plain.scrape_protocols, c.global.scrape_protocols);
  EXPECT_EQ(plain.fallback_scrape_protocol, "");
  // No limit of its own still bounds what a page inflates to.
  EXPECT_EQ(plain.limits.body_size_limit, 0u);
  // The configured field stays 0 and the ceiling appears only in the computed limit, so code that
  // bounds a page has to ask InflatedBodyLimit and not read body_size_limit.
  EXPECT_EQ(plain.InflatedBodyLimit(), kMaxInflatedBodyBytes);
  const ScrapeConfig& fast = c.scrape_configs[1];
  EXPECT_EQ(fast.scrape_interval, 5s);
  // Only an inherited timeout is shortened like this, here from 10s to 5s. A job that itself
  // writes 6s against a 5s interval is refused, as the table in Refusals shows.
  EXPECT_EQ(fast.scrape_timeout, 5s);  // the global timeout would exceed the interval
  EXPECT_EQ(fast.limits.sample_limit, 7u);
  // Size units are powers of 1024, so 10MB is 10 * 1048576 = 10485760 bytes, and the job's own
  // limit takes the place of the general ceiling.
  EXPECT_EQ(fast.InflatedBodyLimit(), 10u << 20);
  const ScrapeConfig& own = c.scrape_configs[2];
  EXPECT_EQ(own.scrape_timeout, 20s);
  EXPECT_EQ(own.scrape_protocols, std::vector<std::string>{"PrometheusText0.0.4"});
  EXPECT_EQ(own.fallback_scrape_protocol, "PrometheusText1.0.0");
}

// Messages are compared whole, so a change of wording, key prefix or quoting fails here. Decoding
// puts the key in front of an error at each level: an unknown cafile is reported by the TLS
// record, then gains "tls_config: " and then "scrape_configs: ". The position in a list is not
// part of the prefix. Checks that compare several settings of a job carry no such prefix, and some
// of them name the job instead.
TEST(ConfigTest, Refusals) {
  struct Case {
    std::string yaml, want;
  };
  // Each document is meant to break one rule, so the expected message does not depend on which
  // check runs first. Keep to that when adding a case.
  std::vector<Case> cases = {
      {"bogus: 1", "field bogus not found in type config.plain"},
      {"global: {scrape_intervals: 1m}", "global: field scrape_intervals not found in type config.GlobalConfig"},
      {"scrape_configs: [{job_name: a, metric_path: /m}]",
       "scrape_configs: field metric_path not found in type config.ScrapeConfig"},
      {"scrape_configs: [{job_name: a, tls_config: {cafile: x}}]",
       "scrape_configs: tls_config: field cafile not found in type config.TLSConfig"},
      {"scrape_configs: [{job_name: a, relabel_configs: [{action: keep, regexp: x}]}]",
       "scrape_configs: relabel_configs: field regexp not found in type relabel.Config"},
      {"scrape_configs: [{job_name: a, static_configs: [{target: [x]}]}]",
       "scrape_configs: static_configs: field target not found in type targetgroup.plain"},
      {"scrape_configs: [{job_name: a, honor_labels: maybe}]",
       "scrape_configs: honor_labels: cannot unmarshal !!str into bool"},
      {"scrape_configs: [{job_name: [a]}]", "scrape_configs: job_name: cannot unmarshal !!seq into string"},
      {"scrape_configs: [{job_name: a, scrape_interval: 5x}]",
       R"(scrape_configs: scrape_interval: not a valid duration string: "5x")"},
      {"global: {scrape_interval: 5s, scrape_timeout: 6s}", "global scrape timeout greater than scrape interval"},
      {"global: {external_labels: {1a: x}}", R"(global: external_labels: "1a" is not a valid label name)"},
      {"scrape_configs: [{scrape_interval: 1m}]", "job_name is empty"},
      {"scrape_configs: [{job_name: a}, {job_name: a}]", R"(found multiple scrape configs with job name "a")"},
      {"scrape_configs: [{job_name: a, scrape_interval: 5s, scrape_timeout: 6s}]",
       R"(scrape timeout greater than scrape interval for scrape config with job name "a")"},
      {"scrape_configs: [{job_name: a, scrape_protocols: [Text]}]",
       "unknown scrape protocol Text, supported: [OpenMetricsText0.0.1 OpenMetricsText1.0.0 PrometheusProto "
       R"(PrometheusText0.0.4 PrometheusText1.0.0] for scrape config with job name "a")"},
      {"scrape_configs: [{job_name: a, scrape_protocols: [PrometheusProto, PrometheusProto]}]",
       "duplicated protocol in scrape_protocols, got [PrometheusProto PrometheusProto] for scrape config with job "
       R"(name "a")"},
      {"scrape_configs: [{job_name: a, fallback_scrape_protocol: x}]",
       R"(invalid fallback_scrape_protocol for scrape config with job name "a": unknown scrape protocol x, )"
       "supported: [OpenMetricsText0.0.1 OpenMetricsText1.0.0 PrometheusProto PrometheusText0.0.4 "
       "PrometheusText1.0.0]"},
      {"scrape_configs: [{job_name: a, consul_sd_configs: [{server: x}]}]",
       R"(unsupported service discovery consul_sd_configs in scrape config with job name "a")"},
      {"scrape_configs: [{job_name: a, dns_sd_configs: [{names: [x]}]}]",
       R"(unsupported service discovery dns_sd_configs in scrape config with job name "a")"},
      {"scrape_configs: [{job_name: a, relabel_configs: [{action: hashmod, target_label: x}]}]",
       "scrape_configs: relabel_configs: relabel configuration for hashmod requires non-zero modulus"},
      {"scrape_configs: [{job_name: a, relabel_configs: [{action: rename}]}]",
       R"(scrape_configs: relabel_configs: action: unknown relabel action "rename")"},
      {"scrape_configs: [{job_name: a, bearer_token: x, bearer_token_file: y}]",
       "at most one of bearer_token & bearer_token_file must be configured"},
      {"scrape_configs: [{job_name: a, bearer_token: x, basic_auth: {username: u}}]",
       "at most one of basic_auth, oauth2, bearer_token & bearer_token_file must be configured"},
      {"scrape_configs: [{job_name: a, basic_auth: {username: u, password: p, password_file: f}}]",
       "at most one of basic_auth password & password_file must be configured"},
      {"scrape_configs: [{job_name: a, authorization: {type: Basic, credentials: c}}]",
       R"(authorization type cannot be set to "basic", use "basic_auth" instead)"},
      {"scrape_configs: [{job_name: a, authorization: {credentials: c}, basic_auth: {username: u}}]",
       "at most one of basic_auth, oauth2 & authorization must be configured"},
      {"scrape_configs: [{job_name: a, oauth2: {client_id: i, client_secret: s}}]",
       "oauth2 token_url must be configured"},
      {"scrape_configs: [{job_name: a, oauth2: {client_id: i, client_secret: s, client_secret_file: f, token_url: "
       "u}}]",
       "at most one of oauth2 client_secret & client_secret_file must be configured"},
      {"scrape_configs: [{job_name: a, tls_config: {cert_file: c}}]",
       "exactly one of key or key_file must be configured when a client certificate is configured"},
      {"scrape_configs: [{job_name: a, proxy_url: 'http://p', proxy_from_environment: true}]",
       "if proxy_from_environment is configured, proxy_url must not be configured"},
      {"scrape_configs: [{job_name: a, file_sd_configs: [{files: [targets.txt]}]}]",
       R"(path name "targets.txt" is not valid for file discovery)"},
      {"scrape_configs: [{job_name: a, file_sd_configs: [{files: ['*/x.json']}]}]",
       R"(path name "*/x.json" is not valid for file discovery)"},
      {"scrape_configs: [{job_name: a, file_sd_configs: [{refresh_interval: 1m}]}]",
       "file service discovery config must contain at least one path name"},
      {"scrape_configs: [{job_name: a, http_sd_configs: [{url: 'ftp://x/'}]}]", "URL scheme must be 'http' or 'https'"},
      {"scrape_configs: [{job_name: a, http_sd_configs: [{url: 'http:///x'}]}]", "host is missing in URL"},
      {"scrape_configs: [{job_name: a, kubernetes_sd_configs: [{namespaces: {names: [x]}}]}]",
       "role missing (one of: pod, service, endpoints, endpointslice, node, ingress)"},
      {"scrape_configs: [{job_name: a, kubernetes_sd_configs: [{role: pods}]}]",
       R"(unknown Kubernetes SD role "pods")"},
      {"scrape_configs: [{job_name: a, kubernetes_sd_configs: [{role: pod, api_server: 'https://k', "
       "kubeconfig_file: k}]}]",
       "cannot use 'kubeconfig_file' and 'api_server' simultaneously"},
      {"scrape_configs: [{job_name: a, body_size_limit: 10XB}]",
       R"(scrape_configs: body_size_limit: invalid size "10XB")"},
      {"remote_write: {url: x}", "remote_write: cannot unmarshal !!map into []"},
      // A list or a map where a number goes is refused, not read as one.
      {"scrape_configs: [{job_name: a, sample_limit: [1]}]",
       "scrape_configs: sample_limit: cannot unmarshal !!seq into uint"},
      {"scrape_configs: [{job_name: a, relabel_configs: [{action: hashmod, target_label: x, modulus: {a: 1}}]}]",
       "scrape_configs: relabel_configs: modulus: cannot unmarshal !!map into uint"},
      {"scrape_configs: [{job_name: a, native_histogram_min_bucket_factor: [1.5]}]",
       "scrape_configs: native_histogram_min_bucket_factor: cannot unmarshal !!seq into float64"},
  };
  // A document that loads ends the whole test, because there is no error to read from it. A wrong
  // message only records a failure, so the remaining cases still run. The YAML is printed each
  // time to tell which case it was.
  for (const Case& c : cases) {
    Result<Config> got = Load(c.yaml);
    ASSERT_FALSE(got.ok()) << c.yaml;
    EXPECT_EQ(got.error().Message(), c.want) << c.yaml;
  }
}

// These blocks load without error and stay in the Config, where a caller can tell that they were
// present and how many entries they hold.
TEST(ConfigTest, BlocksTheEngineDoesNotRunAreKeptToBeNamed) {
  Config c = MustLoad(R"(
rule_files: [a.rules, b.rules]
remote_write: [{url: 'http://w/api', basic_auth: {username: u, password: hush}}]
remote_read: [{url: 'http://r/api'}]
alerting:
  alert_relabel_configs: [{action: drop}]
  alertmanagers: [{static_configs: [{targets: [am:9093]}]}, {}]
storage: {tsdb: {out_of_order_time_window: 1h}}
tracing: {endpoint: 'collector:4317'}
)");
  EXPECT_EQ(c.rule_files, (std::vector<std::string>{"a.rules", "b.rules"}));
  // The kind is asserted before list() is called on the value. A map in this place is refused at
  // load, as the remote_write case in Refusals shows.
  ASSERT_TRUE(c.remote_write.IsList());
  EXPECT_EQ(c.remote_write.list().size(), 1u);
  EXPECT_TRUE(c.remote_read.IsList());
  EXPECT_EQ(c.AlertRelabelConfigs(), 1u);
  // Entries are counted as written, so the empty {} counts as well and the result is 2.
  EXPECT_EQ(c.Alertmanagers(), 2u);
  EXPECT_TRUE(c.storage.IsMap());
  EXPECT_TRUE(c.tracing.IsMap());
  // Secrets inside them are not shown either.
  Plain shown = ToPlain(c);
  // The password is masked even inside a block that is kept only as a value, while the username
  // beside it stays readable.
  const Plain& auth = *shown.Find("remote_write")->AsList()[0].Find("basic_auth");
  EXPECT_EQ(auth.Find("password")->AsString(), "<secret>");
  EXPECT_EQ(auth.Find("username")->AsString(), "u");
}

// The directory option stands for the place the document came from; the relative file names in the
// discovery block are resolved against it.
TEST(ConfigTest, KubernetesDiscoveryIsRead) {
  Config c = MustLoad(R"(
scrape_configs:
  - job_name: pods
    kubernetes_sd_configs:
      - role: pod
        namespaces: {own_namespace: true, names: [a, b]}
        selectors: [{role: pod, label: 'app=web', field: 'spec.nodeName=n1'}]
        attach_metadata: {node: true}
        tls_config: {ca_file: ca.pem}
        bearer_token_file: token
)",
                      {.directory = "/etc/agent"});
  ASSERT_EQ(c.scrape_configs.size(), 1u);
  ASSERT_EQ(c.scrape_configs[0].kubernetes_sd_configs.size(), 1u);
  const KubernetesSDConfig& k = c.scrape_configs[0].kubernetes_sd_configs[0];
  EXPECT_EQ(k.role, "pod");
  EXPECT_TRUE(k.namespaces.own_namespace);
  EXPECT_EQ(k.namespaces.names, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(k.selectors.size(), 1u);
  EXPECT_EQ(k.selectors[0].label, "app=web");
  EXPECT_EQ(k.selectors[0].field, "spec.nodeName=n1");
  EXPECT_TRUE(k.attach_metadata.node);
  EXPECT_EQ(k.http_client.tls_config.ca_file, "/etc/agent/ca.pem");
  // The bearer_token_file key is turned into an authorization record, so the path is found in
  // credentials_file and has been joined with the directory too.
  ASSERT_TRUE(k.http_client.authorization.has_value());
  EXPECT_EQ(k.http_client.authorization->credentials_file, "/etc/agent/token");
}

// Each job uses one kind of credentials, since the loader refuses a mix of them. The directory is
// set so that relative and absolute file names can be told apart in the results.
TEST(ConfigTest, HTTPClientSettings) {
  Config c = MustLoad(R"(
scrape_configs:
  - job_name: token
    bearer_token: t0ken
    proxy_url: 'http://proxy:3128'
    follow_redirects: false
    enable_http2: false
    http_headers:
      X-Team: {values: [a, b], secrets: [s], files: [h.txt]}
  - job_name: basic
    basic_auth: {username: u, password_file: /run/pw}
    tls_config: {cert_file: c.pem, key_file: k.pem, server_name: s, insecure_skip_verify: true}
  - job_name: oauth
    oauth2: {client_id: i, client_secret: s3, token_url: 'https://t/token', scopes: [a], endpoint_params: {aud: x}}
  - job_name: authz
    authorization: {type: ' Custom ', credentials_file: cred}
)",
                      {.directory = "/cfg"});
  ASSERT_EQ(c.scrape_configs.size(), 4u);
  const HTTPClientConfig& token = c.scrape_configs[0].http_client;
  ASSERT_TRUE(token.authorization.has_value());
  EXPECT_EQ(token.authorization->type, "Bearer");
  EXPECT_EQ(token.authorization->credentials.Value(), "t0ken");
  // The token has been moved, not copied: the old field is emptied and authorization is the one
  // place left that holds it.
  EXPECT_TRUE(token.bearer_token.empty());
  EXPECT_EQ(token.proxy_url, "http://proxy:3128");
  // Both switches are true when left out, so reading false here shows that the document's values
  // were taken.
  EXPECT_FALSE(token.follow_redirects);
  EXPECT_FALSE(token.enable_http2);
  const HeaderValues& h = token.http_headers.at("X-Team");
  EXPECT_EQ(h.values, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.secrets, std::vector<Secret>{Secret("s")});
  // File names under http_headers are resolved against the directory like the others; plain values
  // and secrets are left as written.
  EXPECT_EQ(h.files, std::vector<std::string>{"/cfg/h.txt"});
  const HTTPClientConfig& basic = c.scrape_configs[1].http_client;
  // An absolute path is kept as it is, while c.pem and k.pem below gain the /cfg prefix.
  EXPECT_EQ(basic.basic_auth->password_file, "/run/pw");
  EXPECT_EQ(basic.tls_config.cert_file, "/cfg/c.pem");
  EXPECT_EQ(basic.tls_config.key_file, "/cfg/k.pem");
  EXPECT_TRUE(basic.tls_config.insecure_skip_verify);
  const OAuth2& o = *c.scrape_configs[2].http_client.oauth2;
  EXPECT_EQ(o.client_secret.Value(), "s3");
  EXPECT_EQ(o.endpoint_params.at("aud"), "x");
  const Authorization& a = *c.scrape_configs[3].http_client.authorization;
  // The spaces around ' Custom ' are trimmed and its case is kept.
  EXPECT_EQ(a.type, "Custom");
  EXPECT_EQ(a.credentials_file, "/cfg/cred");
}

// Shared by the secrets test and the read-back test, so it mixes nested records, lists, secrets
// and values with more than one spelling. The null oauth2 matters: decoding skips a null value, so
// it does not count as a second kind of credentials beside basic_auth. The file pattern is
// absolute, so the result does not depend on a directory.
constexpr std::string_view kFull = R"(
global:
  scrape_interval: 15s
  external_labels: {dc: x}
scrape_configs:
  - job_name: node
    honor_labels: true
    params: {module: [a, b]}
    scrape_interval: 1m30s
    body_size_limit: 1KB
    label_limit: 3
    metrics_path: /probe
    scheme: https
    basic_auth: {username: u, password: 'p@ss'}
    oauth2: null
    static_configs:
      - targets: ['h1:9100', 'h2']
        labels: {env: prod}
    file_sd_configs: [{files: [/t/*.json], refresh_interval: 30s}]
    http_sd_configs: [{url: 'http://sd:8080/targets', authorization: {credentials: abc}}]
    relabel_configs:
      - {source_labels: [__address__], regex: '([^:]+):.*', target_label: host}
      - {action: hashmod, source_labels: [host], modulus: 4, target_label: shard}
    metric_relabel_configs:
      - {action: labeldrop, regex: tmp_.*}
)";

// Two secrets at different depths are checked, one directly in the job and one inside a discovery
// block, since masking has to reach nested records too.
TEST(ConfigTest, SecretsAreHiddenUnlessAskedFor) {
  Config c = MustLoad(kFull);
  Plain hidden = ToPlain(c);
  const Plain& job = hidden.Find("scrape_configs")->AsList()[0];
  EXPECT_EQ(job.Find("basic_auth")->Find("password")->AsString(), "<secret>");
  EXPECT_EQ(job.Find("http_sd_configs")->AsList()[0].Find("authorization")->Find("credentials")->AsString(),
            "<secret>");
  Plain shown = ToPlain(c, {.show_secrets = true});
  EXPECT_EQ(shown.Find("scrape_configs")->AsList()[0].Find("basic_auth")->Find("password")->AsString(), "p@ss");
}

// Secrets must be shown for this, or the password would be read back as the text "<secret>".
TEST(ConfigTest, WrittenDocumentReadsBackTheSame) {
  Config c = MustLoad(kFull);
  Plain once = ToPlain(c, {.show_secrets = true});
  Result<Config> again = LoadValue(cfgmap::Value(once));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // The two written forms are compared, not the Config records. A field lost in the first writing
  // would be missing from both and still compare equal, so the checks below test some values
  // against the source text: 1m30s is 90s and 1KB is 1024.
  EXPECT_EQ(ToPlain(*again, {.show_secrets = true}), once);
  const ScrapeConfig& job = again->scrape_configs[0];
  EXPECT_EQ(job.scrape_interval, 90s);
  EXPECT_EQ(job.limits.body_size_limit, 1024u);
  EXPECT_EQ(job.http_client.basic_auth->password.Value(), "p@ss");
}

TEST(ConfigTest, ScrapeConfigFilesAreGlobbed) {
  fstest::TempDir dir("promcfg");
  // The stream is a temporary that is destroyed at the end of the statement, so the text is
  // flushed and the file closed before the next step reads it. Writing to an existing name
  // replaces its content.
  auto write = [&](std::string_view name, std::string_view text) { std::ofstream(dir / name) << text; };
  write("b.yml", "scrape_configs: [{job_name: b, file_sd_configs: [{files: [t.json]}]}]");
  write("a.yml", "scrape_configs: [{job_name: a}]");
  write("main.yml", "scrape_config_files: ['jobs/*.yml']\nscrape_configs: [{job_name: main}]");
  // The directory has to exist before the files can be moved into it. b.yml was written before
  // a.yml, so the expected order of a before b does not follow from the order of creation.
  std::filesystem::create_directory(dir / "jobs");
  std::filesystem::rename(dir / "a.yml", dir / "jobs/a.yml");
  std::filesystem::rename(dir / "b.yml", dir / "jobs/b.yml");
  Result<Config> c = LoadFile(dir / "main.yml");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The jobs of the main file come first, followed by those of the matched files in order of name.
  Result<std::vector<ScrapeConfig>> jobs = c->GetScrapeConfigs();
  ASSERT_TRUE(jobs.ok()) << jobs.error().Message();
  ASSERT_EQ(jobs->size(), 3u);
  EXPECT_EQ((*jobs)[0].job_name, "main");
  EXPECT_EQ((*jobs)[1].job_name, "a");
  EXPECT_EQ((*jobs)[1].scrape_interval, 1min);  // checked against global
  // A relative name in a job file is resolved against that file's own directory, so t.json becomes
  // jobs/t.json and not a file beside main.yml.
  EXPECT_EQ((*jobs)[2].file_sd_configs[0].files[0], dir / "jobs/t.json");

  // The same Config is asked again without a new load, which shows that the pattern is matched and
  // the files are read at each call. Job names must be unique across all the files, so a second
  // "main" is refused.
  write("jobs/c.yml", "scrape_configs: [{job_name: main}]");
  jobs = c->GetScrapeConfigs();
  ASSERT_FALSE(jobs.ok());
  EXPECT_EQ(jobs.error().Message(), R"(found multiple scrape configs with job name "main")");
  // This overwrites the duplicate job, leaving the unknown key as the only error. A job file takes
  // fewer keys than the main file: global is not accepted, and the message names the file at
  // fault.
  write("jobs/c.yml", "global: {}\n");
  jobs = c->GetScrapeConfigs();
  ASSERT_FALSE(jobs.ok());
  EXPECT_EQ(jobs.error().Message(), "error reading scrape config file " + Quote(dir / "jobs/c.yml") +
                                        ": field global not found in type config.ScrapeConfigs");
}

// Each accepted text is parsed to milliseconds and formatted again. The result is the shortest
// regular form, not the input: 90s is 90000 ms and comes back as 1m30s.
TEST(ConfigTest, Durations) {
  struct Case {
    std::string_view text;
    int64_t ms;  // -1: refused
    std::string_view back;
  };
  // The list type is spelled out because the element type cannot be deduced from nested braces.
  // Among the cases, 0 is accepted without a unit but 10 is not, units must run from large to
  // small, and a year is 365 days. 14 days divide by 7 and print as 2w, while 15 do not and stay
  // 15d. The last text is far more milliseconds than 64 bits can hold, so it is refused instead of
  // wrapping round.
  for (const Case& c : std::initializer_list<Case>{
           {"0", 0, "0s"},
           {"0s", 0, "0s"},
           {"1m30s", 90000, "1m30s"},
           {"90s", 90000, "1m30s"},
           {"1d", 86400000, "1d"},
           {"2w", 14 * 86400000LL, "2w"},
           {"15d", 15 * 86400000LL, "15d"},  // weeks only when they are exact
           {"13d", 13 * 86400000LL, "13d"},
           {"1y", 365 * 86400000LL, "1y"},
           {"1h1ms", 3600001, "1h1ms"},
           {"500ms", 500, "500ms"},
           {"1s1m", -1, ""},
           {"1.5s", -1, ""},
           {"", -1, ""},
           {"10", -1, ""},
           {"-1s", -1, ""},
           {"99999999999999999y", -1, ""},
       }) {
    Result<Duration> d = ParseDuration(c.text);
    // A refused text has no value to compare, so the loop moves on before the result is
    // dereferenced.
    if (c.ms < 0) {
      EXPECT_FALSE(d.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(d.ok()) << c.text;
    EXPECT_EQ(d->count(), c.ms) << c.text;
    EXPECT_EQ(FormatDuration(*d), c.back) << c.text;
  }
}

// For a refused text, want is only a filler and is not compared.
TEST(ConfigTest, Sizes) {
  struct Case {
    std::string_view text;
    uint64_t want;
    bool ok;
  };
  // KB and KiB both mean 1024. 1EB is 2^60 and fits, but 16EB is 2^64, one more than the largest
  // uint64_t, so it is refused. Lower-case units, a missing number and fractions are refused as
  // well. The larger expected values start from uint64_t because shifting a plain int that far
  // would overflow.
  for (const Case& c : std::initializer_list<Case>{
           {"0", 0, true},
           {"512", 512, true},
           {"1KB", 1024, true},
           {"1KiB", 1024, true},
           {"10MB", 10u << 20, true},
           {"2GB", uint64_t{2} << 30, true},
           {"1EB", uint64_t{1} << 60, true},
           {"16EB", 0, false},
           {"1kb", 0, false},
           {"MB", 0, false},
           {"1.5MB", 0, false},
       }) {
    Result<uint64_t> n = ParseBytes(c.text);
    // Comparing ok() with the expected flag catches both a good text refused and a bad one
    // accepted; the value is read only when there is one.
    EXPECT_EQ(n.ok(), c.ok) << c.text;
    if (n.ok()) {
      EXPECT_EQ(*n, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace quarnel::promengine::config
