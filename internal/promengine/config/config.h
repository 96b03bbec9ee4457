// The scrape engine's configuration: the Prometheus configuration format
// read from YAML into a checked document with its defaults filled in.
//
//   Result<Config> cfg = config::Load(text, {.directory = "/etc/agent"});
//   Result<std::vector<ScrapeConfig>> jobs = cfg->GetScrapeConfigs();
//
// Defaults: global scrape_interval 1m, scrape_timeout 10s,
// evaluation_interval 1m, metric_name_validation_scheme "utf8",
// metric_name_escaping_scheme "allow-utf-8"; a job takes the global
// interval, the global timeout (or its own interval when that is shorter),
// the global scrape_protocols and limits it leaves at 0, metrics_path
// "/metrics", scheme "http", honor_timestamps, enable_compression,
// follow_redirects and enable_http2 true.
//
// Errors name what is wrong in the format's words:
//   "field %s not found in type %s"            a key no field takes
//   "%s: cannot unmarshal %s into %s"          a value of the wrong shape
//   "global scrape timeout greater than scrape interval"
//   "job_name is empty"
//   "found multiple scrape configs with job name %q"
//   "scrape timeout greater than scrape interval for scrape config with job name %q"
//   "unknown scrape protocol %s, supported: [...]"
//   "duplicated protocol in scrape_protocols, got [...]"
//   "invalid fallback_scrape_protocol for scrape config with job name %q: ..."
//   "%q is not a valid label name", "%q is not a valid label value"
//   "unsupported service discovery %s in scrape config with job name %q"
//   the HTTP client texts (ValidateHTTPClient) and relabelling texts
//   (relabel/relabel.h).
// Blocks the engine does not run (alerting, rule_files, remote_write,
// remote_read, storage, tracing, runtime, otlp) are read and kept as given
// so that a caller can name them; only their outer shape is checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cfgmap/value.h"
#include "internal/base/error.h"
#include "internal/base/plain.h"
#include "internal/promengine/labels/labels.h"
#include "internal/promengine/relabel/relabel.h"

namespace quarnel::promengine::config {

// The format's durations: whole milliseconds written as "1y2w3d4h5m6s7ms"
// (any subset, in that order; a year is 365 days) or "0".
using Duration = std::chrono::milliseconds;
Result<Duration> ParseDuration(std::string_view text);
std::string FormatDuration(Duration d);

// Sizes: an integer with an optional unit B, KB/KiB, MB/MiB, GB/GiB, TB/TiB,
// PB/PiB, EB/EiB (all powers of 1024).
Result<uint64_t> ParseBytes(std::string_view text);

// A body_size_limit of 0 means no limit of its own, but a page is never
// inflated past this many bytes: a gzip body of a few kilobytes can grow
// by a factor of a thousand.
inline constexpr uint64_t kMaxInflatedBodyBytes = uint64_t{256} << 20;

// A text that is written out as "<secret>" unless the encoder is told to
// show secrets.
class Secret {
 public:
  static constexpr std::string_view kShown = "<secret>";
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  const std::string& Value() const { return value_; }
  bool empty() const { return value_.empty(); }
  friend bool operator==(const Secret&, const Secret&) = default;

 private:
  std::string value_;
};

struct TLSConfig {
  std::string ca{};
  std::string ca_file{};
  std::string cert{};
  std::string cert_file{};
  Secret key{};
  std::string key_file{};
  std::string server_name{};
  bool insecure_skip_verify = false;
  std::string min_version{};
  std::string max_version{};
};

struct BasicAuth {
  std::string username{};
  std::string username_file{};
  Secret password{};
  std::string password_file{};
};

struct Authorization {
  std::string type{};  // "Bearer" once checked
  Secret credentials{};
  std::string credentials_file{};
};

struct OAuth2 {
  std::string client_id{};
  Secret client_secret{};
  std::string client_secret_file{};
  std::vector<std::string> scopes{};
  std::string token_url{};
  std::map<std::string, std::string> endpoint_params{};
  TLSConfig tls_config{};
  std::string proxy_url{};
};

struct HeaderValues {
  std::vector<std::string> values{};
  std::vector<Secret> secrets{};
  std::vector<std::string> files{};
};

struct HTTPClientConfig {
  std::optional<BasicAuth> basic_auth{};
  std::optional<Authorization> authorization{};
  std::optional<OAuth2> oauth2{};
  Secret bearer_token{};            // moved into authorization once checked
  std::string bearer_token_file{};  // likewise
  TLSConfig tls_config{};
  std::string proxy_url{};
  std::string no_proxy{};
  bool proxy_from_environment = false;
  std::map<std::string, HeaderValues> http_headers{};
  bool follow_redirects = true;
  bool enable_http2 = true;
};

// Checks the client settings and moves bearer_token(_file) into an
// authorization of type "Bearer". Texts:
//   "at most one of basic_auth, oauth2, bearer_token & bearer_token_file must be configured"
//   "at most one of bearer_token & bearer_token_file must be configured"
//   "at most one of basic_auth password & password_file must be configured"
//   "at most one of basic_auth username & username_file must be configured"
//   "authorization is not compatible with bearer_token & bearer_token_file"
//   "at most one of authorization credentials & credentials_file must be configured"
//   "authorization type cannot be set to \"basic\", use \"basic_auth\" instead"
//   "at most one of basic_auth, oauth2 & authorization must be configured"
//   "at most one of oauth2 client_secret & client_secret_file must be configured"
//   "if proxy_from_environment is configured, proxy_url must not be configured"
//   "if no_proxy is configured, proxy_url must also be configured"
//   "at most one of ca and ca_file must be configured" (likewise cert, key)
//   "exactly one of key or key_file must be configured when a client certificate is configured"
//   "exactly one of cert or cert_file must be configured when a client key is configured"
Error ValidateHTTPClient(HTTPClientConfig& c);

// One group of targets with the labels they share. Each target is a label
// set holding at least __address__.
struct TargetGroup {
  std::vector<labels::Labels> targets{};
  labels::Labels labels{};
  std::string source{};
  friend bool operator==(const TargetGroup&, const TargetGroup&) = default;
};

struct FileSDConfig {
  std::vector<std::string> files{};
  Duration refresh_interval{std::chrono::minutes(5)};
};

struct HTTPSDConfig {
  HTTPClientConfig http_client{};
  std::string url{};
  Duration refresh_interval{std::chrono::minutes(1)};
};

// Read and checked here; the discovery itself lives with its client.
struct KubernetesSDConfig {
  struct Namespaces {
    bool own_namespace = false;
    std::vector<std::string> names{};
  };
  struct Selector {
    std::string role{};
    std::string label{};
    std::string field{};
  };
  struct AttachMetadata {
    bool node = false;
  };
  std::string api_server{};
  std::string role{};  // pod, service, endpoints, endpointslice, node, ingress
  std::string kubeconfig_file{};
  HTTPClientConfig http_client{};
  Namespaces namespaces{};
  std::vector<Selector> selectors{};
  AttachMetadata attach_metadata{};
};

// The exposition formats a job may ask for, in the format's names.
inline constexpr std::string_view kPrometheusProto = "PrometheusProto";
inline constexpr std::string_view kPrometheusText004 = "PrometheusText0.0.4";
inline constexpr std::string_view kPrometheusText100 = "PrometheusText1.0.0";
inline constexpr std::string_view kOpenMetricsText001 = "OpenMetricsText0.0.1";
inline constexpr std::string_view kOpenMetricsText100 = "OpenMetricsText1.0.0";

// Limits of a job, each 0 for none; a job takes the global value of each it
// leaves at 0.
struct ScrapeLimits {
  uint64_t body_size_limit = 0;  // bytes; 0: up to kMaxInflatedBodyBytes
  uint64_t sample_limit = 0;
  uint64_t target_limit = 0;
  uint64_t label_limit = 0;
  uint64_t label_name_length_limit = 0;
  uint64_t label_value_length_limit = 0;
  uint64_t keep_dropped_targets = 0;
};

struct ScrapeConfig {
  std::string job_name{};
  bool honor_labels = false;
  bool honor_timestamps = true;
  bool track_timestamps_staleness = false;
  std::map<std::string, std::vector<std::string>> params{};
  Duration scrape_interval{};
  Duration scrape_timeout{};
  std::vector<std::string> scrape_protocols{};
  std::string fallback_scrape_protocol{};
  bool enable_compression = true;
  bool scrape_classic_histograms = false;
  uint64_t native_histogram_bucket_limit = 0;
  double native_histogram_min_bucket_factor = 0;
  std::string metrics_path{"/metrics"};
  std::string scheme{"http"};
  ScrapeLimits limits{};  // read inline: body_size_limit, sample_limit ...
  HTTPClientConfig http_client{};
  std::vector<TargetGroup> static_configs{};
  std::vector<FileSDConfig> file_sd_configs{};
  std::vector<HTTPSDConfig> http_sd_configs{};
  std::vector<KubernetesSDConfig> kubernetes_sd_configs{};
  std::vector<relabel::Config> relabel_configs{};
  std::vector<relabel::Config> metric_relabel_configs{};

  // The most bytes a scrape may read once inflated.
  uint64_t InflatedBodyLimit() const {
    return limits.body_size_limit != 0 ? limits.body_size_limit : kMaxInflatedBodyBytes;
  }
};

// A key of a scrape job as the configuration reference shows it: its type,
// its default (empty when none) and what it does.
struct KeyText {
  std::string_view key{};
  std::string_view type{};
  std::string_view default_value{};
  std::string_view description{};
};

// Every key a scrape job accepts, in the order of its field table, each with
// its text; a key without one has an empty description.
std::vector<KeyText> ScrapeConfigKeyTexts();

struct GlobalConfig {
  Duration scrape_interval{std::chrono::minutes(1)};
  Duration scrape_timeout{std::chrono::seconds(10)};
  Duration evaluation_interval{std::chrono::minutes(1)};
  std::vector<std::string> scrape_protocols{std::string(kOpenMetricsText100), std::string(kOpenMetricsText001),
                                            std::string(kPrometheusText100), std::string(kPrometheusText004)};
  labels::Labels external_labels{};
  std::string query_log_file{};
  std::string scrape_failure_log_file{};
  std::string metric_name_validation_scheme{"utf8"};
  std::string metric_name_escaping_scheme{"allow-utf-8"};
  ScrapeLimits limits{};  // what a job leaves at 0
};

struct Config {
  GlobalConfig global{};
  // Kept as given; see the file comment.
  cfgmap::Value runtime{};
  cfgmap::Value alerting{};
  std::vector<std::string> rule_files{};
  cfgmap::Value storage{};
  cfgmap::Value tracing{};
  cfgmap::Value remote_write{};
  cfgmap::Value remote_read{};
  cfgmap::Value otlp{};
  std::vector<std::string> scrape_config_files{};
  std::vector<ScrapeConfig> scrape_configs{};

  // The directory relative file names are resolved against.
  std::string directory{};

  size_t AlertRelabelConfigs() const;
  size_t Alertmanagers() const;

  // The jobs of scrape_configs followed by those of every file that the
  // patterns of scrape_config_files match (in name order), each checked
  // against the global settings. Texts: "error reading scrape config file
  // %q: ...", "found multiple scrape configs with job name %q".
  Result<std::vector<ScrapeConfig>> GetScrapeConfigs() const;
};

struct LoadOptions {
  // Relative file names in the document are taken from here; empty: as
  // given.
  std::string directory{};
};

// YAML text in, checked document out.
Result<Config> Load(std::string_view yaml, const LoadOptions& opts = {});
// The same for a tree already read (the key order of maps does not matter).
Result<Config> LoadValue(const cfgmap::Value& doc, const LoadOptions& opts = {});
// Reads the file and loads it with its own directory.
Result<Config> LoadFile(const std::string& path);

// A secret read from a file (ReadNamedFile, `what` the key that names it),
// without the newline and spaces editors and tools leave at its end:
// "<what> \"<file>\" cannot be opened: ..." when it cannot be read.
Result<std::string> ReadSecretFile(std::string_view what, const std::string& path);
// value, or the content of file when one is named.
Result<std::string> SecretOrFile(const std::string& value, std::string_view what, const std::string& file);

// Checks one job against the global settings, filling in what it leaves to
// them (intervals, protocols, limits).
Error ValidateScrapeConfig(ScrapeConfig& job, const GlobalConfig& global);

struct EncodeOptions {
  // Write secrets as they are (for re-reading the document), not "<secret>".
  bool show_secrets = false;
};
// The document as a plain tree that LoadValue reads back to the same
// document (with show_secrets).
Plain ToPlain(const Config& cfg, const EncodeOptions& opts = {});
Plain ToPlain(const ScrapeConfig& job, const EncodeOptions& opts = {});

}  // namespace quarnel::promengine::config
