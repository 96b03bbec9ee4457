/*
 * Keeps the receiver's scrape jobs in step with a target allocator. Start applies the configured
 * jobs, then fetches the allocator's job list until one Sync succeeds and leaves a thread that
 * repeats Sync at each interval. Sync hashes the list and, when it has changed, points each job at
 * the allocator for its targets, stores the jobs in the shared configuration and hands them to the
 * scrape and discovery managers. The thread uses both managers through plain pointers, so Shutdown
 * has to join it before they are destroyed.
 */
#include "receiver/prometheusreceiver/allocator.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>

#include "cfgmap/yaml.h"
#include "component/settings.h"
#include "config/confighttp/client.h"
#include "internal/base/ascii.h"
#include "internal/base/base64.h"
#include "internal/base/loopback.h"
#include "internal/base/query_escape.h"
#include "internal/promengine/discovery/discovery.h"
#include "internal/promengine/scrape/manager.h"
#include "receiver/prometheusreceiver/config.h"

namespace quarnel::prometheusreceiver {
namespace {

using namespace std::chrono_literals;
namespace promcfg = promengine::config;

// Start value and multiplier of 64-bit FNV-1a. The hashes are compared only within one run, never
// stored.
constexpr uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

// Continues from h, so several strings can be chained into one hash. The bytes are unsigned
// because a sign-extended char would flip the upper bits of h.
void Fnv(uint64_t& h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= kFnvPrime;
  }
}

// Removes the dots and adds the prefix, so "1.2" becomes "TLS12"; what is not one of the four
// known names is an error.
Result<std::string> TLSVersionOf(const std::string& v) {
  std::string name = "TLS";
  for (char c : v) {
    if (c != '.') name += c;
  }
  if (name != "TLS10" && name != "TLS11" && name != "TLS12" && name != "TLS13") {
    return Errorf("unsupported TLS version: {}", v);
  }
  return name;
}

// Goes by the message text, so a change of that wording would send refused connections down the
// slower retry path in Start.
bool Refused(const Error& err) { return err.Message().find("connection refused") != std::string::npos; }

// The host of an http(s) URL, without brackets or port.
std::string_view HostOf(std::string_view url) {
  size_t s = url.find("://");
  if (s == std::string_view::npos) return {};
  std::string_view rest = url.substr(s + 3);
  // The path goes first, so that an '@' or ':' in it is not taken for user info or a port.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 host contains colons itself, so it ends at the bracket and not at the first colon.
  if (rest.starts_with('[')) return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.find(':'));
}

// Drops the local files that carry secrets; the names of those dropped.
std::vector<std::string> DropCredentialFiles(promcfg::HTTPClientConfig& c) {
  std::vector<std::string> dropped;
  // Clears the path in place and records it for the warning in ConfigureJob; paths that were not
  // set leave no trace. The jobs come from the allocator, while these paths would be read on this
  // machine.
  auto drop = [&](std::string& f, std::string_view what) {
    if (f.empty()) return;
    dropped.push_back(std::string(what) + " " + f);
    f.clear();
  };
  drop(c.bearer_token_file, "bearer_token_file");
  if (c.authorization) drop(c.authorization->credentials_file, "credentials_file");
  if (c.basic_auth) drop(c.basic_auth->password_file, "password_file");
  if (c.oauth2) {
    drop(c.oauth2->client_secret_file, "client_secret_file");
    drop(c.oauth2->tls_config.cert_file, "cert_file");
    drop(c.oauth2->tls_config.key_file, "key_file");
  }
  drop(c.tls_config.cert_file, "cert_file");
  drop(c.tls_config.key_file, "key_file");
  // An authorization left with neither credentials nor a file sends nothing.
  if (c.authorization && c.authorization->credentials.empty() && c.authorization->credentials_file.empty()) {
    c.authorization.reset();
  }
  return dropped;
}

}  // namespace

// An endpoint without a scheme gives false. The scheme is compared without regard to case.
bool PlainHTTPOffLoopback(std::string_view endpoint) {
  const size_t s = endpoint.find("://");
  return s != std::string_view::npos && AsciiEqualFold(endpoint.substr(0, s), "http") &&
         !IsLoopbackHost(HostOf(endpoint));
}

// The map's order makes the hash independent of the order in which the allocator lists its jobs.
// Secrets are written out because a changed password would otherwise leave the hash as it was, and
// the new one would not be applied.
Result<uint64_t> HashJobList(const std::map<std::string, promcfg::ScrapeConfig>& jobs) {
  uint64_t h = kFnvOffset;
  for (const auto& [name, job] : jobs) {  // std::map: ascending byte order
    Fnv(h, name);
    Fnv(h, ToJson(promcfg::ToPlain(job, {.show_secrets = true})));
  }
  return h;
}

// Replaces the shard placeholder, parses the YAML map of jobs and loads them together with the
// global section, as if both stood in one configuration. An empty document is an empty job list,
// not an error.
Result<std::map<std::string, promcfg::ScrapeConfig>> ParseJobList(std::string body, std::string_view shard,
                                                                  const promcfg::GlobalConfig& global) {
  constexpr std::string_view kShard = "$(SHARD)";
  // The replacement runs on the raw text, so it reaches job names as well: with shard 2,
  // "node-$(SHARD)" becomes "node-2". The search resumes after the inserted text, so a shard that
  // itself contained the placeholder could not loop forever.
  for (size_t at = body.find(kShard); at != std::string::npos; at = body.find(kShard, at + shard.size())) {
    body.replace(at, kShard.size(), shard);
  }
  Result<cfgmap::Value> doc = cfgmap::ParseYAML(body);
  if (!doc.ok()) return doc.error();
  std::map<std::string, promcfg::ScrapeConfig> out;
  if (doc->IsNull()) return out;
  if (!doc->IsMap()) return Error::New("job list is not a map of job names to scrape configurations");
  Plain::List jobs;
  for (const auto& [name, v] : doc->map()) {
    Plain job = v.ToPlain();
    // A name with nothing under it is a job with default settings.
    if (job.IsNull()) job = Plain(Plain::Map{});
    if (!job.IsMap()) return Errorf("job {} is not a scrape configuration", Quote(name));
    // The map key overrides a job_name given inside the job.
    job.AsMap()["job_name"] = Plain(name);
    jobs.push_back(std::move(job));
  }
  promcfg::Config with_global;
  with_global.global = global;
  // The globals make a round trip through plain values and are loaded again, so their secrets have
  // to be written out; masked ones would be loaded as the mask.
  Plain whole = promcfg::ToPlain(with_global, {.show_secrets = true});
  whole.AsMap()["scrape_configs"] = Plain(std::move(jobs));
  Result<promcfg::Config> cfg = promcfg::LoadValue(cfgmap::Value(whole));
  if (!cfg.ok()) return cfg.error();
  for (promcfg::ScrapeConfig& j : cfg->scrape_configs) out[j.job_name] = std::move(j);
  return out;
}

// Gives the discovery client the TLS and proxy settings of the allocator client. The TLS block is
// replaced whole, so TLS settings from http_sd_config do not survive, while a proxy set there
// stays if the allocator client has none. On an error hc is left half filled, and the caller has
// to discard it.
Error ConfigureSDHTTPClientConfigFromTA(const TargetAllocatorConfig& ta, promcfg::HTTPClientConfig& hc) {
  hc.follow_redirects = false;
  const configtls::ClientConfig& tls = ta.client.tls;
  hc.tls_config = promcfg::TLSConfig{.ca_file = tls.config.ca_file,
                                     .cert_file = tls.config.cert_file,
                                     .key_file = tls.config.key_file,
                                     .server_name = tls.server_name,
                                     .insecure_skip_verify = tls.insecure_skip_verify};
  // The inline PEM settings hold base64 and are decoded on the way. The private key takes a detour
  // through a local string because its destination is a Secret.
  struct Pem {
    std::string text;
    std::string_view what;
    std::string* into;
  };
  std::string key;
  for (const Pem& p : {Pem{std::string(tls.config.ca_pem), "CA", &hc.tls_config.ca},
                       Pem{std::string(tls.config.cert_pem), "Cert", &hc.tls_config.cert},
                       Pem{std::string(tls.config.key_pem), "Key", &key}}) {
    if (p.text.empty()) continue;
    std::optional<std::string> decoded = Base64Decode(p.text);
    if (!decoded) return Errorf("failed to decode {}: {}", p.what, Error::New("illegal base64 data"));
    *p.into = std::move(*decoded);
  }
  if (!key.empty()) hc.tls_config.key = promcfg::Secret(std::move(key));
  if (!tls.config.min_version.empty()) {
    Result<std::string> v = TLSVersionOf(tls.config.min_version);
    if (!v.ok()) return v.error();
    hc.tls_config.min_version = *v;
  }
  if (!tls.config.max_version.empty()) {
    Result<std::string> v = TLSVersionOf(tls.config.max_version);
    if (!v.ok()) return v.error();
    hc.tls_config.max_version = *v;
  }
  if (!ta.client.proxy_url.empty()) {
    if (ta.client.proxy_url.find("://") == std::string::npos) {
      return Errorf("parse {}: invalid proxy URL", Quote(ta.client.proxy_url));
    }
    hc.proxy_url = ta.client.proxy_url;
  }
  return {};
}

// Resolves the jobs before touching either manager, so a bad configuration changes nothing. The
// scrape manager gets its jobs before discovery does. If discovery then fails, the scrape manager
// keeps the new configuration.
Error ApplyScrapeConfig(const promcfg::Config& cfg, promengine::scrape::Manager* scrape,
                        promengine::discovery::Manager* discovery, const Logger& logger) {
  Result<std::vector<promcfg::ScrapeConfig>> jobs = cfg.GetScrapeConfigs();
  if (!jobs.ok()) return Errorf("could not get scrape configs: {}", jobs.error());
  if (Error err = scrape->ApplyConfig(cfg)) return err;
  std::map<std::string, promengine::discovery::Configs> sd;
  for (const promcfg::ScrapeConfig& j : *jobs) {
    sd[j.job_name] = promengine::discovery::Configs::Of(j);
    logger.Info("Scrape job added", {{"jobName", j.job_name}});
  }
  return discovery->ApplyConfig(sd);
}

TargetAllocatorManager::TargetAllocatorManager(const component::CreateSettings& settings,
                                               std::optional<TargetAllocatorConfig> cfg,
                                               std::shared_ptr<SharedPromConfig> prom_cfg,
                                               std::vector<promcfg::ScrapeConfig> initial_jobs, AllocatorClock clock)
    : settings_(std::make_unique<component::CreateSettings>(settings)),
      logger_(settings.telemetry.logger),
      cfg_(std::move(cfg)),
      prom_cfg_(std::move(prom_cfg)),
      initial_jobs_(std::move(initial_jobs)),
      clock_(std::move(clock)) {
  // A caller may replace the clock, the sleep or both; whatever it leaves out gets the real one.
  // The steady clock keeps the retry deadline unaffected by changes to the system time.
  if (!clock_.now) clock_.now = [] { return std::chrono::steady_clock::now(); };
  if (!clock_.sleep) clock_.sleep = [](const Context& ctx, std::chrono::nanoseconds d) { return ctx.Sleep(d); };
}

// Destroying a thread that is still joinable would terminate the process.
TargetAllocatorManager::~TargetAllocatorManager() { Shutdown(); }

// Without an allocator configuration it ends after applying the configured jobs. Otherwise it
// blocks the caller until the first Sync succeeds, which may take up to 15 minutes, and starts the
// thread only then.
Error TargetAllocatorManager::Start(const Context& ctx, const std::shared_ptr<component::Host>& host,
                                    promengine::scrape::Manager* scrape, promengine::discovery::Manager* discovery) {
  scrape_ = scrape;
  discovery_ = discovery;
  if (Error err = ApplyScrapeConfig(prom_cfg_->Get(), scrape_, discovery_, logger_)) {
    logger_.Error("Failed to apply new scrape configuration", {ErrorField(err)});
    return err;
  }
  if (!cfg_) return {};
  component::Extensions extensions;
  if (host) extensions = host->GetExtensions();
  Result<std::unique_ptr<confighttp::Client>> client = cfg_->client.ToClient(ctx, host ? &extensions : nullptr,
                                                                             settings_->telemetry);
  if (!client.ok()) {
    logger_.Error("Failed to create http client", {ErrorField(client.error())});
    return client.error();
  }
  client_ = std::move(*client);
  if (PlainHTTPOffLoopback(cfg_->client.endpoint)) {
    logger_.Warn(
        "The target allocator is reached over plain HTTP off loopback: job lists and targets travel "
        "unencrypted and unauthenticated",
        {{"endpoint", cfg_->client.endpoint}});
  }
  logger_.Info("Starting target allocator discovery");

  // The first synchronisation, retried.
  const auto began = clock_.now();
  std::mt19937_64 rng(std::random_device{}());
  // The base wait grows by half after each failure: 0.5 s, 0.75 s, 1.125 s, up to 60 s. The random
  // factor spreads the first delay over 0.25 to 0.75 s, so that many collectors started together
  // do not retry in step.
  auto wait = std::chrono::duration<double>(0.5);
  uint64_t hash = 0;
  for (;;) {
    // 0 stands for no earlier list. An empty list hashes to kFnvOffset and not to 0, so it too is
    // applied the first time.
    Result<uint64_t> h = Sync(ctx, 0);
    if (h.ok()) {
      hash = *h;
      break;
    }
    std::chrono::nanoseconds next;
    // Nothing is listening yet, as when the allocator is still starting: poll each second and
    // begin the backoff afresh for later errors.
    if (Refused(h.error())) {
      next = 1s;
      wait = std::chrono::duration<double>(0.5);
    } else {
      std::uniform_real_distribution<double> jitter(0.5, 1.5);
      next = std::chrono::duration_cast<std::chrono::nanoseconds>(wait * jitter(rng));
      wait = std::min<std::chrono::duration<double>>(wait * 1.5, std::chrono::duration<double>(60));
    }
    // Counts the coming wait as well: at 14m50s with 20 s to wait it gives up at once instead of
    // sleeping past the limit.
    if (clock_.now() + next - began > 15min) {
      return Errorf("target allocator did not answer within 15m0s: {}", h.error());
    }
    // The sleep returns false when the context ends, which stops the retries.
    if (!clock_.sleep(ctx, next)) return Errorf("target allocator retry stopped: {}: {}", ctx.Err(), h.error());
  }

  // The thread gets a context of its own, so it lives until Shutdown calls stop_ and does not end
  // with the context passed to Start.
  auto [stop_ctx, stop] = Context::Background().WithCancel();
  stop_ = stop;
  task_ = std::thread([this, stop_ctx = stop_ctx, hash]() mutable {
    // Sleeps first, since Start has just synchronised.
    while (clock_.sleep(stop_ctx, cfg_->interval)) {
      Result<uint64_t> h = Sync(stop_ctx, hash);
      if (h.ok()) {
        // The hash moves on only after success, so a list that failed to apply is tried again at
        // the next interval even if it has not changed.
        hash = *h;
      } else {
        logger_.Error(h.error().Message());
      }
    }
    logger_.Info("Stopping target allocator");
  });
  return {};
}

// Cancelling comes before joining: the thread may be in its sleep, and join would wait for it.
// Without a started thread this does nothing, and a second call finds nothing left to join.
void TargetAllocatorManager::Shutdown() {
  if (stop_) stop_();
  if (task_.joinable()) task_.join();
}

Result<std::map<std::string, promcfg::ScrapeConfig>> TargetAllocatorManager::FetchJobList(const Context& ctx) {
  if (!client_) return Error::New("the target allocator client has not been started");
  nethttp::Request req;
  req.ctx = ctx;
  req.url = cfg_->client.endpoint + "/scrape_configs";
  Result<std::unique_ptr<nethttp::Response>> resp = client_->Do(req);
  if (!resp.ok()) return resp.error();
  std::vector<uint8_t> body;
  // Reads at most kMaxJobListBytes and closes the body before any return below. The status is
  // checked first, so a failed request is reported by its status rather than by a read error.
  Error read = ReadAll(*(*resp)->body, body, kMaxJobListBytes);
  (void)(*resp)->body->Close();
  if ((*resp)->status_code != 200) {
    return Errorf("target allocator answered {} with status {}", req.url, (*resp)->status_code);
  }
  if (read) return Errorf("reading the job list of {}: {}", req.url, read);
  // An unset SHARD counts as shard 0, but one set to an empty string is used as it is.
  const char* shard = std::getenv("SHARD");
  return ParseJobList(std::string(body.begin(), body.end()), shard != nullptr ? shard : "0", prom_cfg_->Get().global);
}

// Rewrites a job from the allocator so that its targets come from the allocator's endpoint for
// that job. It runs after the hash was taken, so these edits do not affect the comparison in Sync.
Error TargetAllocatorManager::ConfigureJob(const std::string& name, promcfg::ScrapeConfig& job) const {
  promcfg::HTTPSDConfig sd;
  if (cfg_->http_sd_config) {
    sd = cfg_->http_sd_config->sd;
  } else {
    sd.refresh_interval = 30s;
  }
  // The name is escaped so that a slash in it does not split the path; collector_id tells the
  // allocator whose share of the targets to return.
  sd.url = cfg_->client.endpoint + "/jobs/" + QueryEscape(name) + "/targets?collector_id=" + cfg_->collector_id;
  if (Error err = ConfigureSDHTTPClientConfigFromTA(*cfg_, sd.http_client)) return err;
  // The job's own target sources have to go, or their targets would be scraped besides those the
  // allocator assigns to this collector.
  job.static_configs.clear();
  job.file_sd_configs.clear();
  job.kubernetes_sd_configs.clear();
  job.http_sd_configs = {std::move(sd)};
  // With http_scrape_config set, the job's HTTP settings are replaced whole. Otherwise the
  // condition of the else branch itself drops the credential files, and its body runs only if
  // there were some to report.
  if (cfg_->http_scrape_config) {
    job.http_client = cfg_->http_scrape_config->client;
  } else if (std::vector<std::string> dropped = DropCredentialFiles(job.http_client); !dropped.empty()) {
    std::string files;
    for (const std::string& d : dropped) files += (files.empty() ? "" : ", ") + d;
    logger_.Warn(
        "Dropped the local credential files of a target allocator job: set http_scrape_config to give "
        "allocated jobs credentials",
        {{"job", name}, {"files", files}});
  }
  // A fallback chosen by the job is kept.
  if (job.fallback_scrape_protocol.empty()) job.fallback_scrape_protocol = promcfg::kPrometheusText004;
  return {};
}

// Returns the hash of the list now in effect. Until every job has been configured and validated
// nothing shared is changed, so one bad job rejects the whole list and the previous jobs keep
// running.
Result<uint64_t> TargetAllocatorManager::Sync(const Context& ctx, uint64_t last_hash) {
  logger_.Debug("Syncing target allocator jobs");
  Result<std::map<std::string, promcfg::ScrapeConfig>> jobs = FetchJobList(ctx);
  if (!jobs.ok()) {
    logger_.Error("Failed to retrieve job list", {ErrorField(jobs.error())});
    return jobs.error();
  }
  Result<uint64_t> hash = HashJobList(*jobs);
  if (!hash.ok()) {
    logger_.Error("Failed to hash job list", {ErrorField(hash.error())});
    return hash.error();
  }
  // An unchanged list ends here, which spares both managers a reload at every interval.
  if (*hash == last_hash) return hash;
  const promcfg::Config current = prom_cfg_->Get();
  // Starts from the jobs of the configuration and not from the current ones, so jobs the allocator
  // no longer lists disappear and the rest are not added twice.
  std::vector<promcfg::ScrapeConfig> next = initial_jobs_;
  for (auto& [name, job] : *jobs) {
    if (Error err = ConfigureJob(name, job)) {
      logger_.Error("Failed to configure http client config", {ErrorField(err)});
      return err;
    }
    if (Error err = promcfg::ValidateScrapeConfig(job, current.global)) {
      logger_.Error("Failed to validate the scrape configuration", {ErrorField(err)});
      return err;
    }
    next.push_back(std::move(job));
  }
  // The shared configuration is replaced before the managers accept it. If they then fail, the new
  // jobs stay in it, but the caller keeps the old hash and the next Sync applies the list again.
  prom_cfg_->Mutate([&](promcfg::Config& c) { c.scrape_configs = std::move(next); });
  if (Error err = ApplyScrapeConfig(prom_cfg_->Get(), scrape_, discovery_, logger_)) {
    logger_.Error("Failed to apply new scrape configuration", {ErrorField(err)});
    return err;
  }
  return hash;
}

}  // namespace quarnel::prometheusreceiver
