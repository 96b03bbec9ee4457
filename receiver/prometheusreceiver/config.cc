/*
 * Reads, writes and checks the receiver's configuration, leaving the Prometheus parts to the
 * engine's own loader and writer. Sections arrive as plain trees, go through promconfig::LoadValue
 * and are stored as engine types; Marshal takes the way back and hides secrets unless the caller
 * asked for them. The target allocator's HTTP sections are fragments the engine cannot load alone,
 * so they are wrapped in a one-job document and taken out again. Unmarshal leaves the stored value
 * untouched when loading fails or the section is empty.
 */
#include "receiver/prometheusreceiver/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "cfgmap/codec.h"

namespace quarnel::prometheusreceiver {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

// The shared prefix for whatever the engine's loader refuses, whether in the main document or in
// an allocator fragment.
Error LoadError(const Error& err) {
  return Errorf("prometheus receiver: failed to unmarshal yaml to prometheus config object: {}", err);
}

// Secrets the engine's writer hid as "<secret>" become "[REDACTED]".
void Redact(Plain& p) {
  // Walks lists and map values to any depth. A string is replaced when it equals the marker as a
  // whole; map keys are left alone.
  if (p.IsString()) {
    if (p.AsString() == promconfig::Secret::kShown) p = Plain(kRedacted);
  } else if (p.IsList()) {
    for (Plain& e : p.AsList()) Redact(e);
  } else if (p.IsMap()) {
    for (auto& [k, v] : p.AsMap()) Redact(v);
  }
}

// Takes the tree by value because Redact rewrites it in place. A tree that is not a map has no
// keys to merge and writes nothing.
Error MergePlain(cfgmap::Conf& conf, Plain tree) {
  if (!conf.HookMarshalOptions().opaque_unredacted) Redact(tree);
  if (!tree.IsMap()) return {};
  return conf.Merge(cfgmap::Conf::NewFromStringMap(tree.AsMap()));
}

// Fills in the protocol where a job names none. Loading replaces the whole document, so this has
// to run again after each load, as Unmarshal and Reload do.
void SetFallbackProtocol(std::vector<promconfig::ScrapeConfig>& jobs) {
  for (promconfig::ScrapeConfig& j : jobs) {
    if (j.fallback_scrape_protocol.empty()) j.fallback_scrape_protocol = promconfig::kPrometheusText004;
  }
}

Error CheckFile(std::string_view what, const std::string& file) {
  // An empty path means the setting was not given, which is valid.
  if (file.empty()) return {};
  struct stat st {};
  // Proves that the path exists, no more: a directory or an unreadable file passes as well.
  if (::stat(file.c_str(), &st) == 0) return {};
  Error cause = Errorf("stat {}: {}", file, std::strerror(errno));
  return Errorf("error checking {} {}: {}", what, Quote(file), cause);
}

// A one-job document around the given job keys, read by the engine.
Result<promconfig::ScrapeConfig> LoadJob(Plain::Map job) {
  // Replaces any job_name in the given keys, so the loaded document has a name whatever the
  // section held.
  job["job_name"] = Plain("target_allocator");
  Plain doc(Plain::Map{{"scrape_configs", Plain(Plain::List{Plain(std::move(job))})}});
  Result<promconfig::Config> cfg = promconfig::LoadValue(cfgmap::Value(doc));
  if (!cfg.ok()) return LoadError(cfg.error());
  // The document was built with exactly one job, so index 0 is that job.
  return cfg->scrape_configs.at(0);
}

Plain JobPlain(const promconfig::ScrapeConfig& job, bool unredacted) {
  return promconfig::ToPlain(job, {.show_secrets = unredacted});
}

// The keys of an HTTP client section, used both ways: Unmarshal refuses keys outside this set and
// Marshal drops them. A new client setting has to be added here to be read or written. The
// transparent comparison allows lookups without building a std::string.
const std::set<std::string, std::less<>>& ClientKeys() {
  static const std::set<std::string, std::less<>> keys = {
      "basic_auth",       "authorization",          "oauth2",
      "bearer_token",     "bearer_token_file",      "tls_config",
      "follow_redirects", "enable_http2",           "proxy_url",
      "no_proxy",         "proxy_from_environment", "proxy_connect_header",
      "http_headers"};
  return keys;
}

}  // namespace

Result<promconfig::Config> ReloadPromConfig(const Plain& source) {
  Result<promconfig::Config> cfg = promconfig::LoadValue(cfgmap::Value(source));
  if (!cfg.ok()) return LoadError(cfg.error());
  return cfg;
}

Result<promconfig::Config> ReloadPromConfig(const promconfig::Config& source) {
  // Secrets must be shown in this round trip; otherwise the marker "<secret>" would be read back
  // as the password itself.
  Result<promconfig::Config> cfg = ReloadPromConfig(promconfig::ToPlain(source, {.show_secrets = true}));
  if (!cfg.ok()) return cfg;
  // The directory is carried over from the source rather than taken from the round trip.
  cfg->directory = source.directory;
  // The static targets of each job as the source held them.
  std::map<std::string, std::vector<promconfig::TargetGroup>> groups;
  for (const promconfig::ScrapeConfig& j : source.scrape_configs) {
    // Jobs without static targets get no entry, so the loop below leaves them as loaded.
    if (j.static_configs.empty()) continue;
    auto& g = groups[j.job_name];
    g.insert(g.end(), j.static_configs.begin(), j.static_configs.end());
  }
  for (promconfig::ScrapeConfig& j : cfg->scrape_configs) {
    if (auto it = groups.find(j.job_name); it != groups.end()) j.static_configs = it->second;
  }
  return cfg;
}

Error PromConfig::Unmarshal(cfgmap::Conf& conf) {
  Plain tree = conf.ToStringMap();
  // An absent or empty section is no error here; Config::Validate decides whether scrape settings
  // were needed.
  if (!tree.IsMap() || tree.AsMap().empty()) return {};
  Result<promconfig::Config> cfg = ReloadPromConfig(tree);
  if (!cfg.ok()) return cfg.error();
  doc = std::move(*cfg);
  // Applied after loading, to a document that has just been replaced.
  SetFallbackProtocol(doc.scrape_configs);
  return {};
}

Error PromConfig::Marshal(cfgmap::Conf& conf) const {
  // The same option is used twice: the engine's writer hides secrets as its own marker, then
  // MergePlain turns that into the receiver's. With opaque_unredacted set, both steps leave the
  // values readable.
  return MergePlain(conf, promconfig::ToPlain(doc, {.show_secrets = conf.HookMarshalOptions().opaque_unredacted}));
}

Error PromConfig::Reload() {
  // Loaded into a local first, so a failure returns with doc as it was.
  Result<promconfig::Config> cfg = ReloadPromConfig(doc);
  if (!cfg.ok()) return cfg.error();
  doc = std::move(*cfg);
  SetFallbackProtocol(doc.scrape_configs);
  return {};
}

Error ValidateHTTPClientConfig(const promconfig::HTTPClientConfig& c) {
  if (c.authorization) {
    if (Error err = CheckFile("authorization credentials file", c.authorization->credentials_file)) return err;
  }
  if (Error err = CheckFile("client cert file", c.tls_config.cert_file)) return err;
  return CheckFile("client key file", c.tls_config.key_file);
}

Error PromConfig::Validate() const {
  std::vector<std::string> unsupported;
  // Null and an empty list both count as not given, so "remote_write: []" is accepted.
  auto given = [](const cfgmap::Value& v) { return !v.IsNull() && !(v.IsList() && v.list().empty()); };
  if (given(doc.remote_write)) unsupported.emplace_back("remote_write");
  if (given(doc.remote_read)) unsupported.emplace_back("remote_read");
  if (!doc.rule_files.empty()) unsupported.emplace_back("rule_files");
  if (doc.AlertRelabelConfigs() > 0) unsupported.emplace_back("alert_config.relabel_configs");
  if (doc.Alertmanagers() > 0) unsupported.emplace_back("alert_config.alertmanagers");
  if (!unsupported.empty()) {
    // Sorting fixes the order of the message whatever the order of the checks: with remote_write
    // and remote_read both given, remote_read is listed first.
    std::sort(unsupported.begin(), unsupported.end());
    std::string joined;
    for (size_t i = 0; i < unsupported.size(); ++i) joined += (i > 0 ? "\n\t" : "") + unsupported[i];
    return Errorf("unsupported features:\n\t{}", joined);
  }
  // Without scrape configs there are no jobs to check; the targets may come from a target
  // allocator instead.
  if (!ContainsScrapeConfigs()) return {};
  Result<std::vector<promconfig::ScrapeConfig>> jobs = doc.GetScrapeConfigs();
  if (!jobs.ok()) return Errorf("failed to get scrape configs: {}", jobs.error());
  for (const promconfig::ScrapeConfig& j : *jobs) {
    if (Error err = ValidateHTTPClientConfig(j.http_client)) return err;
    // Kubernetes discovery has HTTP client settings of its own, apart from those the job scrapes
    // with, so their files are checked too.
    for (const promconfig::KubernetesSDConfig& k : j.kubernetes_sd_configs) {
      if (Error err = ValidateHTTPClientConfig(k.http_client)) return err;
    }
  }
  return {};
}

confighttp::ServerConfig APIServerConfig::DefaultAPIServerConfig() {
  confighttp::ServerConfig c = confighttp::NewDefaultServerConfig();
  // Loopback by default, so the API is reachable from this machine alone until an endpoint is
  // configured.
  c.net_addr.endpoint = "127.0.0.1:9090";
  c.net_addr.transport = "tcp";
  c.read_timeout = std::chrono::minutes(10);
  return c;
}

cfgmap::FieldList<APIServerConfig> APIServerConfig::Fields() {
  return {
      cfgmap::Field("enabled", &APIServerConfig::enabled).Doc("Serve the receiver's Prometheus API."),
      cfgmap::Field("max_connections", &APIServerConfig::max_connections).Doc("Most connections to the API at once."),
      cfgmap::Field("server_config", &APIServerConfig::server_config).Doc("Settings of the API's HTTP server.")};
}

cfgmap::FieldList<Config> Config::Fields() {
  return {
      cfgmap::Field("config", &Config::config)
          .Doc("The Prometheus configuration: global settings and scrape_configs; required unless target_allocator is "
               "set."),
      cfgmap::Field("trim_metric_suffixes", &Config::trim_metric_suffixes)
          .Doc("Remove unit and type suffixes (_total, _seconds ...) from metric names."),
      cfgmap::Field("target_allocator", &Config::target_allocator)
          .Doc("Get the scrape targets from a target allocator."),
      cfgmap::Field("api_server", &Config::api_server).Doc("A Prometheus-compatible API over the receiver's targets."),
      cfgmap::Field("scrape_on_shutdown", &Config::scrape_on_shutdown)
          .Doc("Scrape every target once more when the receiver stops."),
      cfgmap::Field("discovery_reload_on_startup", &Config::discovery_reload_on_startup)
          .Doc("Apply the first service discovery results at once instead of after the reload interval."),
      cfgmap::Field("initial_scrape_offset", &Config::initial_scrape_offset)
          .Doc("Delay of each target's first scrape.")};
}

Error Config::Validate() const {
  // Either source of targets is enough; the error needs both to be missing.
  if (!config.ContainsScrapeConfigs() && target_allocator.Get() == nullptr) {
    return Error::New("no Prometheus scrape_configs or target_allocator set");
  }
  return {};
}

// Logs one warning per rule, so a job with two renaming rules is reported twice. Nothing is
// refused.
void ConfigWarnings(const Logger& logger, const Config& cfg) {
  for (const promconfig::ScrapeConfig& j : cfg.config.doc.scrape_configs) {
    for (const promengine::relabel::Config& r : j.metric_relabel_configs) {
      // Looks at the literal target label; a rule that writes to another label is not reported.
      if (r.target_label == "__name__") {
        logger.Warn(
            "metric renaming using metric_relabel_configs will result in unknown-typed metrics without a "
            "unit or description",
            {{"job", j.job_name}});
      }
    }
  }
}

// ---- target allocator section ----

TargetAllocatorConfig TargetAllocatorConfig::Default() { return {.client = confighttp::NewDefaultClientConfig()}; }

cfgmap::FieldList<TargetAllocatorConfig> TargetAllocatorConfig::Fields() {
  // Squash puts the client's keys, such as endpoint, on the same level as interval instead of in a
  // section of their own.
  return {cfgmap::Field(",squash", &TargetAllocatorConfig::client, "ClientConfig"),
          cfgmap::Field("interval", &TargetAllocatorConfig::interval)
              .Doc("Time between two requests to the target allocator."),
          cfgmap::Field("collector_id", &TargetAllocatorConfig::collector_id)
              .Doc("Name of this agent for the target allocator."),
          cfgmap::Field("http_sd_config", &TargetAllocatorConfig::http_sd_config)
              .Doc("HTTP service discovery settings used to read the allocator's targets."),
          cfgmap::Field("http_scrape_config", &TargetAllocatorConfig::http_scrape_config)
              .Doc("HTTP client settings of the scrapes of allocated targets.")};
}

Error TargetAllocatorConfig::Validate() const {
  const std::string& e = client.endpoint;
  size_t scheme = e.find("://");
  bool absolute_url = scheme != std::string::npos && scheme > 0 && scheme + 3 < e.size() &&
                      std::all_of(e.begin(), e.begin() + static_cast<ptrdiff_t>(scheme), [](char c) {
                        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                      });
  // A path with a leading slash is accepted as well, while "localhost:8080" has neither form and
  // is refused.
  if (!absolute_url && !e.starts_with('/')) return Errorf("TargetAllocator endpoint is not valid: {}", e);
  // A remaining "${" means that a variable such as "${POD_NAME}" was never replaced by its value.
  if (collector_id.empty() || collector_id.find("${") != std::string::npos) {
    return Error::New("CollectorID is not a valid ID");
  }
  // Zero is refused along with negative values.
  if (interval <= cfgmap::Duration::zero()) {
    return Errorf("interval must be a positive duration, got {}", cfgmap::FormatDuration(interval));
  }
  return {};
}

Error PromHTTPSDConfig::Unmarshal(cfgmap::Conf& conf) {
  Plain tree = conf.ToStringMap();
  if (!tree.IsMap() || tree.AsMap().empty()) return {};
  Plain::Map m = tree.AsMap();
  // The engine requires a url for HTTP discovery, but this section has none of its own. The
  // placeholder replaces any url given and stays in sd after loading.
  m["url"] = Plain("http://placeholder.invalid/");
  Result<promconfig::ScrapeConfig> job = LoadJob(Plain::Map{{"http_sd_configs", Plain(Plain::List{Plain(m)})}});
  if (!job.ok()) return job.error();
  sd = job->http_sd_configs.at(0);
  return {};
}

Error PromHTTPSDConfig::Marshal(cfgmap::Conf& conf) const {
  promconfig::ScrapeConfig job;
  // The settings go into an otherwise empty job because the engine writes whole jobs; the first
  // list entry is then taken out again.
  job.http_sd_configs.push_back(sd);
  Plain p = JobPlain(job, conf.HookMarshalOptions().opaque_unredacted);
  const Plain* list = p.Find("http_sd_configs");
  // If the writer left the list out, there is nothing to merge, and that is no error.
  if (list == nullptr || !list->IsList() || list->AsList().empty()) return {};
  return MergePlain(conf, list->AsList()[0]);
}

Error PromHTTPClientConfig::Unmarshal(cfgmap::Conf& conf) {
  Plain tree = conf.ToStringMap();
  if (!tree.IsMap() || tree.AsMap().empty()) return {};
  for (const auto& [k, v] : tree.AsMap()) {
    // Has to come before LoadJob, which reads these keys as part of a job: a job setting such as
    // scrape_interval would be accepted there and then lost, since just http_client is kept.
    if (!ClientKeys().contains(k)) {
      return LoadError(Errorf("field {} not found in type config.HTTPClientConfig", k));
    }
  }
  Result<promconfig::ScrapeConfig> job = LoadJob(tree.AsMap());
  if (!job.ok()) return job.error();
  client = job->http_client;
  return {};
}

Error PromHTTPClientConfig::Marshal(cfgmap::Conf& conf) const {
  promconfig::ScrapeConfig job;
  job.http_client = client;
  Plain p = JobPlain(job, conf.HookMarshalOptions().opaque_unredacted);
  Plain::Map out;
  if (p.IsMap()) {
    for (const auto& [k, v] : p.AsMap()) {
      // The written job also holds settings of the job itself, which Unmarshal would refuse; this
      // keeps the client's keys alone, so the output can be read back.
      if (ClientKeys().contains(k)) out[k] = v;
    }
  }
  return MergePlain(conf, Plain(std::move(out)));
}

Error PromHTTPClientConfig::Validate() const {
  if (Error err = ValidateHTTPClientConfig(client)) return err;
  // The engine's check is given a copy it may change, so this const method leaves client as it is.
  promconfig::HTTPClientConfig copy = client;
  return promconfig::ValidateHTTPClient(copy);
}

}  // namespace quarnel::prometheusreceiver
