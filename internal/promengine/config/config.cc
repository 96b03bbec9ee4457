/*
 * Turns YAML text, or a tree already parsed, into a Config whose jobs have their paths resolved
 * and their gaps filled from the global settings, stopping at the first error. LoadFile hands the
 * text and its directory to Load, which parses it and calls LoadValue; there the tree is decoded,
 * the global section checked, and each job resolved and then validated. Jobs in separate files are
 * read only when GetScrapeConfigs is called, and go through the same resolve and validate steps.
 * Validation also rewrites what it checks: it fills in intervals, protocols and limits and moves
 * bearer tokens into authorization.
 */
#include "internal/promengine/config/config.h"

#include <glob.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "cfgmap/yaml.h"
#include "internal/base/named_file.h"

namespace quarnel::promengine::config {

// codec.cc
Error DecodeDocument(Config& cfg, const cfgmap::Value& doc);
Error DecodeScrapeConfigFile(std::vector<ScrapeConfig>& out, const cfgmap::Value& doc);

namespace {

// 16 MiB, passed on for the main document and for the files GetScrapeConfigs reads; ReadSecretFile
// does not use it.
constexpr size_t kMaxFileBytes = size_t{16} << 20;

struct Unit {
  std::string_view name;
  int64_t ms;
};
constexpr int64_t kDay = 24LL * 60 * 60 * 1000;
// Kept from largest to smallest: ParseDuration uses the index to enforce the order of units, and
// FormatDuration takes units off in this order. FormatDuration also relies on years and weeks
// being the first two entries.
constexpr Unit kUnits[] = {{"y", 365 * kDay}, {"w", 7 * kDay}, {"d", kDay}, {"h", 3600000},
                           {"m", 60000},      {"s", 1000},     {"ms", 1}};

Result<std::string> ReadFile(const std::string& path) {
  return ReadNamedFile("scrape config file", path, kMaxFileBytes);
}

// "/etc/agent/a.yml" gives "/etc/agent", "/a.yml" gives "/", and a bare "a.yml" gives ".", so the
// result is never empty for a file name and Resolve always has a directory to put in front.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// An empty path means the setting is absent and must stay empty, or the "at most one of" checks
// would see a file that nobody named. Run this once per path: with the relative directory "conf",
// "ca.pem" becomes "conf/ca.pem", and a second run would make it "conf/conf/ca.pem".
void Resolve(std::string& path, const std::string& dir) {
  if (path.empty() || dir.empty() || path.front() == '/') return;
  path = dir + "/" + path;
}

void ResolveTLS(TLSConfig& t, const std::string& dir) {
  Resolve(t.ca_file, dir);
  Resolve(t.cert_file, dir);
  Resolve(t.key_file, dir);
}

// Covers the file names in the client settings, including those nested in oauth2 and in the
// headers. bearer_token_file is still in its own field at this point; ValidateHTTPClient later
// moves the resolved path to credentials_file. A new file setting has to be added here, or it
// would be looked up from the working directory.
void ResolveHTTP(HTTPClientConfig& c, const std::string& dir) {
  if (c.basic_auth) {
    Resolve(c.basic_auth->password_file, dir);
    Resolve(c.basic_auth->username_file, dir);
  }
  if (c.authorization) Resolve(c.authorization->credentials_file, dir);
  if (c.oauth2) {
    Resolve(c.oauth2->client_secret_file, dir);
    ResolveTLS(c.oauth2->tls_config, dir);
  }
  Resolve(c.bearer_token_file, dir);
  ResolveTLS(c.tls_config, dir);
  for (auto& [name, h] : c.http_headers) {
    for (std::string& f : h.files) Resolve(f, dir);
  }
}

void ResolveJob(ScrapeConfig& job, const std::string& dir) {
  ResolveHTTP(job.http_client, dir);
  for (FileSDConfig& f : job.file_sd_configs) {
    for (std::string& p : f.files) Resolve(p, dir);
  }
  for (HTTPSDConfig& h : job.http_sd_configs) ResolveHTTP(h.http_client, dir);
  for (KubernetesSDConfig& k : job.kubernetes_sd_configs) {
    Resolve(k.kubeconfig_file, dir);
    ResolveHTTP(k.http_client, dir);
  }
}

// Works on the settings alone and opens no file. Each item may be given inline or as a file but
// not both, and certificate and key must come together, in either form: cert with key_file is
// accepted, cert alone is not.
Error ValidateTLS(const TLSConfig& t) {
  if (!t.ca.empty() && !t.ca_file.empty()) return Error::New("at most one of ca and ca_file must be configured");
  if (!t.cert.empty() && !t.cert_file.empty()) {
    return Error::New("at most one of cert and cert_file must be configured");
  }
  if (!t.key.empty() && !t.key_file.empty()) return Error::New("at most one of key and key_file must be configured");
  bool cert = !t.cert.empty() || !t.cert_file.empty();
  bool key = !t.key.empty() || !t.key_file.empty();
  if (cert && !key) {
    return Error::New("exactly one of key or key_file must be configured when a client certificate is configured");
  }
  if (key && !cert) {
    return Error::New("exactly one of cert or cert_file must be configured when a client key is configured");
  }
  return {};
}

const std::vector<std::string_view>& SupportedProtocols() {
  static const std::vector<std::string_view> k = {kOpenMetricsText001, kOpenMetricsText100, kPrometheusProto,
                                                  kPrometheusText004, kPrometheusText100};
  return k;
}

// {"a", "b"} becomes "[a b]", the list form used in the protocol error texts.
std::string Bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? " " : "") + items[i];
  return out + "]";
}

Error ValidateProtocol(std::string_view p) {
  const auto& known = SupportedProtocols();
  if (std::find(known.begin(), known.end(), p) != known.end()) return {};
  std::vector<std::string> names(known.begin(), known.end());
  return Errorf("unknown scrape protocol {}, supported: {}", p, Bracketed(names));
}

// The set holds views into the caller's strings, which stay unchanged while it lives. A name is
// checked for being known before it is checked for being repeated, so an unknown name given twice
// is reported as unknown.
Error ValidateProtocols(const std::vector<std::string>& protocols) {
  if (protocols.empty()) return Error::New("scrape_protocols cannot be empty");
  std::set<std::string_view> seen;
  for (const std::string& p : protocols) {
    if (Error err = ValidateProtocol(p)) return err;
    if (!seen.insert(p).second) return Errorf("duplicated protocol in scrape_protocols, got {}", Bracketed(protocols));
  }
  return {};
}

bool ValidFileSDPath(std::string_view p) {
  // Any directories, at most one '*' in the last element, and a known
  // extension.
  size_t star = p.find('*');
  if (star != std::string_view::npos) {
    if (p.find('*', star + 1) != std::string_view::npos) return false;
    if (p.find('/', star) != std::string_view::npos) return false;
  }
  // The size test wants at least one character before the extension, so ".json" alone fails. Only
  // all-lower and all-upper spellings match; "a.Json" is refused.
  for (std::string_view ext : {".json", ".yml", ".yaml", ".JSON", ".YML", ".YAML"}) {
    if (p.size() > ext.size() && p.ends_with(ext)) return true;
  }
  return false;
}

Error ValidateURL(std::string_view url) {
  if (url.empty()) return Error::New("URL is missing");
  size_t colon = url.find("://");
  std::string_view scheme = colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
  if (scheme != "http" && scheme != "https") return Error::New("URL scheme must be 'http' or 'https'");
  // colon is a real position here, since without "://" the scheme is empty and the check above has
  // already returned.
  std::string_view rest = url.substr(colon + 3);
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == ':') {
    return Error::New("host is missing in URL");
  }
  return {};
}

}  // namespace

// Reads number and unit pairs from left to right and adds them up: "1h30m" is 3600000 + 1800000 =
// 5400000 ms. "0" is the one number allowed without a unit. Signs and fractions fail, because a
// pair must start with a digit and "1.5h" yields the unknown unit ".".
Result<Duration> ParseDuration(std::string_view text) {
  auto bad = [&] { return Errorf("not a valid duration string: {}", Quote(text)); };
  if (text == "0") return Duration(0);
  if (text.empty()) return bad();
  int64_t total = 0;
  size_t i = 0;
  size_t next_unit = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // Eighteen digits always fit in an int64_t, so std::stoll below cannot throw.
    if (i == start || i - start > 18) return bad();
    int64_t n = std::stoll(std::string(text.substr(start, i - start)));
    size_t ustart = i;
    while (i < text.size() && (text[i] < '0' || text[i] > '9')) ++i;
    std::string_view unit = text.substr(ustart, i - ustart);
    // The search starts after the unit used last, which rejects both repeated and misordered
    // units: in "30m1h" the search for "h" begins at "s" and finds nothing. The unit text runs up
    // to the next digit, so "ms" is never taken for "m".
    size_t u = next_unit;
    while (u < std::size(kUnits) && kUnits[u].name != unit) ++u;
    if (u == std::size(kUnits)) return bad();
    next_unit = u + 1;
    // The sum is tested by division before it is formed, because signed overflow is undefined.
    if (n > (std::numeric_limits<int64_t>::max() - total) / kUnits[u].ms) return Error::New("duration out of range");
    total += n * kUnits[u].ms;
  }
  return Duration(total);
}

// Units with a count of zero are left out, so 5400000 ms gives "1h30m". Years and weeks appear
// only when they divide the value exactly: 14 days is "2w" and 365 days "1y", but 372 days stays
// "372d". Negative values get a leading "-", which ParseDuration does not accept.
std::string FormatDuration(Duration d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string out;
  if (ms < 0) {
    out = "-";
    ms = -ms;
  }
  for (size_t i = 0; i < std::size(kUnits); ++i) {
    const Unit& u = kUnits[i];
    bool exact = i < 2;  // years and weeks only when nothing remains: 90d reads better than 12w6d
    if (exact && ms % u.ms != 0) continue;
    if (int64_t v = ms / u.ms; v > 0) {
      out += std::to_string(v);
      out += u.name;
      ms -= v * u.ms;
    }
  }
  return out;
}

Result<uint64_t> ParseBytes(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // Nineteen digits always fit in a uint64_t, so std::stoull cannot throw.
  if (i == 0 || i > 19) return Errorf("invalid size {}", Quote(text));
  uint64_t n = std::stoull(std::string(text.substr(0, i)));
  std::string_view unit = text.substr(i);
  static constexpr std::string_view kPrefixes = "KMGTPE";
  int shift = 0;
  if (!unit.empty() && unit != "B") {
    // The position of the prefix gives the power of 1024: in "16MB", M is at 1, the shift is 20
    // and the result 16777216. "MB" and "MiB" mean the same; a bare "M" or a lower-case "mb" is
    // invalid.
    size_t p = kPrefixes.find(unit.front());
    std::string_view tail = unit.substr(1);
    if (p == std::string_view::npos || (tail != "B" && tail != "iB")) return Errorf("invalid size {}", Quote(text));
    shift = 10 * static_cast<int>(p + 1);
  }
  // Refuses a shift that would push bits off the top. For E the shift is 60 and the largest number
  // allowed is 15, so "15EB" fits and "16EB" is out of range.
  if (shift >= 64 || (shift > 0 && n > (std::numeric_limits<uint64_t>::max() >> shift))) {
    return Errorf("size {} out of range", Quote(text));
  }
  return n << shift;
}

// Allows one way of authenticating at most and leaves a bearer token in authorization, so later
// code need not look at the bearer fields. Running it again on settings it has accepted changes
// nothing. On an error the settings may already be partly rewritten.
Error ValidateHTTPClient(HTTPClientConfig& c) {
  const bool bearer = !c.bearer_token.empty() || !c.bearer_token_file.empty();
  if (!c.bearer_token.empty() && !c.bearer_token_file.empty()) {
    return Error::New("at most one of bearer_token & bearer_token_file must be configured");
  }
  if ((c.basic_auth || c.oauth2) && bearer) {
    return Error::New("at most one of basic_auth, oauth2, bearer_token & bearer_token_file must be configured");
  }
  if (c.basic_auth) {
    if (!c.basic_auth->username.empty() && !c.basic_auth->username_file.empty()) {
      return Error::New("at most one of basic_auth username & username_file must be configured");
    }
    if (!c.basic_auth->password.empty() && !c.basic_auth->password_file.empty()) {
      return Error::New("at most one of basic_auth password & password_file must be configured");
    }
  }
  if (c.authorization) {
    Authorization& a = *c.authorization;
    if (bearer) return Error::New("authorization is not compatible with bearer_token & bearer_token_file");
    if (!a.credentials.empty() && !a.credentials_file.empty()) {
      return Error::New("at most one of authorization credentials & credentials_file must be configured");
    }
    size_t b = a.type.find_first_not_of(" \t\r\n");
    size_t e = a.type.find_last_not_of(" \t\r\n");
    // Trims the type and falls back to "Bearer" when nothing is left. Other types keep their
    // spelling, so " Token " becomes "Token"; the lower-case copy serves only to catch "basic" in
    // any case.
    a.type = b == std::string::npos ? "" : a.type.substr(b, e - b + 1);
    if (a.type.empty()) a.type = "Bearer";
    std::string lower = a.type;
    // The parameter is an unsigned char because std::tolower is undefined for negative values
    // other than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (lower == "basic") {
      return Error::New(R"(authorization type cannot be set to "basic", use "basic_auth" instead)");
    }
    if (c.basic_auth || c.oauth2)
      return Error::New("at most one of basic_auth, oauth2 & authorization must be configured");
  } else if (bearer) {
    // The checks above ensure that only one of token and file is set and that neither basic_auth
    // nor oauth2 is present. The old fields are cleared so that the token has a single home and a
    // repeated check does not see a conflict.
    c.authorization = Authorization{
        .type = "Bearer", .credentials = c.bearer_token, .credentials_file = c.bearer_token_file};
    c.bearer_token = Secret();
    c.bearer_token_file.clear();
  }
  if (c.oauth2) {
    const OAuth2& o = *c.oauth2;
    // Only the clash with basic_auth is left to test here; oauth2 together with a bearer token or
    // an authorization has already been refused.
    if (c.basic_auth) return Error::New("at most one of basic_auth, oauth2 & authorization must be configured");
    if (o.client_id.empty()) return Error::New("oauth2 client_id must be configured");
    if (o.client_secret.empty() && o.client_secret_file.empty()) {
      return Error::New("either oauth2 client_secret or client_secret_file must be configured");
    }
    if (o.token_url.empty()) return Error::New("oauth2 token_url must be configured");
    if (!o.client_secret.empty() && !o.client_secret_file.empty()) {
      return Error::New("at most one of oauth2 client_secret & client_secret_file must be configured");
    }
    if (Error err = ValidateTLS(o.tls_config)) return err;
  }
  if (c.proxy_from_environment && !c.proxy_url.empty()) {
    return Error::New("if proxy_from_environment is configured, proxy_url must not be configured");
  }
  // Combined with the check above, this also means no_proxy cannot be used with
  // proxy_from_environment, since that setting forbids a proxy_url.
  if (!c.no_proxy.empty() && c.proxy_url.empty()) {
    return Error::New("if no_proxy is configured, proxy_url must also be configured");
  }
  return ValidateTLS(c.tls_config);
}

// Expects paths already resolved and global settings already checked. The job is changed in place
// and may be half filled when an error is returned, so callers drop it in that case.
Error ValidateScrapeConfig(ScrapeConfig& job, const GlobalConfig& global) {
  if (job.job_name.empty()) return Error::New("job_name is empty");
  const std::string name = Quote(job.job_name);
  // The interval must be settled first, because the default timeout is capped by it: with a global
  // timeout of 10s, a job that sets only an interval of 5s gets a timeout of 5s. A timeout the job
  // sets itself is not capped; 10s against 5s is an error.
  if (job.scrape_interval.count() == 0) job.scrape_interval = global.scrape_interval;
  if (job.scrape_timeout.count() == 0) {
    job.scrape_timeout = std::min(global.scrape_timeout, job.scrape_interval);
  }
  if (job.scrape_timeout > job.scrape_interval) {
    return Errorf("scrape timeout greater than scrape interval for scrape config with job name {}", name);
  }
  if (job.scrape_protocols.empty()) job.scrape_protocols = global.scrape_protocols;
  if (Error err = ValidateProtocols(job.scrape_protocols)) {
    return Errorf("{} for scrape config with job name {}", err, name);
  }
  if (!job.fallback_scrape_protocol.empty()) {
    if (Error err = ValidateProtocol(job.fallback_scrape_protocol)) {
      return Errorf("invalid fallback_scrape_protocol for scrape config with job name {}: {}", name, err);
    }
  }
  ScrapeLimits& l = job.limits;
  const ScrapeLimits& g = global.limits;
  // Zero counts as unset, so a job cannot lift a global limit by writing 0; it has to give a
  // larger number. A new limit that should be inherited must be added to this list.
  for (auto m : {&ScrapeLimits::body_size_limit, &ScrapeLimits::sample_limit, &ScrapeLimits::target_limit,
                 &ScrapeLimits::label_limit, &ScrapeLimits::label_name_length_limit,
                 &ScrapeLimits::label_value_length_limit, &ScrapeLimits::keep_dropped_targets}) {
    if (l.*m == 0) l.*m = g.*m;
  }
  if (Error err = ValidateHTTPClient(job.http_client)) return err;
  for (const FileSDConfig& f : job.file_sd_configs) {
    if (f.files.empty()) return Error::New("file service discovery config must contain at least one path name");
    for (const std::string& p : f.files) {
      if (!ValidFileSDPath(p)) return Errorf("path name {} is not valid for file discovery", Quote(p));
    }
  }
  for (HTTPSDConfig& h : job.http_sd_configs) {
    if (Error err = ValidateURL(h.url)) return err;
    if (Error err = ValidateHTTPClient(h.http_client)) return err;
  }
  for (KubernetesSDConfig& k : job.kubernetes_sd_configs) {
    static const std::set<std::string, std::less<>> kRoles = {"pod",           "service", "endpoints",
                                                              "endpointslice", "node",    "ingress"};
    if (k.role.empty())
      return Error::New("role missing (one of: pod, service, endpoints, endpointslice, node, ingress)");
    if (kRoles.count(k.role) == 0) return Errorf("unknown Kubernetes SD role {}", Quote(k.role));
    // A selector must name a role too; an empty one is not in the set and fails.
    for (const KubernetesSDConfig::Selector& s : k.selectors) {
      if (kRoles.count(s.role) == 0) return Errorf("invalid selector role {}", Quote(s.role));
    }
    if (!k.api_server.empty() && !k.kubeconfig_file.empty()) {
      return Error::New("cannot use 'kubeconfig_file' and 'api_server' simultaneously");
    }
    if (Error err = ValidateHTTPClient(k.http_client)) return err;
  }
  for (const auto* rules : {&job.relabel_configs, &job.metric_relabel_configs}) {
    if (Error err = relabel::ValidateLoadable(*rules)) return err;
  }
  return {};
}

// Counts entries in the block kept as given, without checking them; a missing key or a value that
// is not a list counts as 0.
size_t Config::AlertRelabelConfigs() const {
  const cfgmap::Value* v = alerting.Find("alert_relabel_configs");
  return v != nullptr && v->IsList() ? v->list().size() : 0;
}

size_t Config::Alertmanagers() const {
  const cfgmap::Value* v = alerting.Find("alertmanagers");
  return v != nullptr && v->IsList() ? v->list().size() : 0;
}

// Works on a copy and reads the files anew on each call, so later calls can see changed files. The
// inline jobs were resolved and checked by LoadValue and are not processed again; their names go
// into the set first, so that a job from a file cannot reuse one.
Result<std::vector<ScrapeConfig>> Config::GetScrapeConfigs() const {
  std::vector<ScrapeConfig> jobs = scrape_configs;
  std::set<std::string> names;
  for (const ScrapeConfig& j : jobs) names.insert(j.job_name);
  for (const std::string& pattern : scrape_config_files) {
    glob_t g{};
    int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
    std::vector<std::string> files;
    // The paths belong to g, so they are copied out before globfree releases them.
    if (rc == 0) files.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    globfree(&g);
    // No match is not an error and simply adds no jobs, even for a pattern without wildcards that
    // names an absent file.
    if (rc != 0 && rc != GLOB_NOMATCH) return Errorf("error retrieving scrape config files for {}", Quote(pattern));
    // glob orders names by the locale; sorting by bytes gives the same job order everywhere.
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
      auto fail = [&](const Error& err) { return Errorf("error reading scrape config file {}: {}", Quote(file), err); };
      Result<std::string> text = ReadFile(file);
      if (!text.ok()) return fail(text.error());
      Result<cfgmap::Value> doc = cfgmap::ParseYAML(*text);
      if (!doc.ok()) return fail(doc.error());
      std::vector<ScrapeConfig> more;
      if (Error err = DecodeScrapeConfigFile(more, *doc)) return fail(err);
      for (ScrapeConfig& j : more) {
        // Paths in a job are relative to the file that holds it, not to the main document's
        // directory.
        ResolveJob(j, DirOf(file));
        if (Error err = ValidateScrapeConfig(j, global)) return fail(err);
        // One file matched by two patterns is read twice and, if it holds a job, ends here as a
        // duplicate. The name is entered before the job is moved from below.
        if (!names.insert(j.job_name).second) {
          return Errorf("found multiple scrape configs with job name {}", Quote(j.job_name));
        }
        jobs.push_back(std::move(j));
      }
    }
  }
  return jobs;
}

Result<Config> LoadValue(const cfgmap::Value& doc, const LoadOptions& opts) {
  Config cfg;
  cfg.directory = opts.directory;
  if (Error err = DecodeDocument(cfg, doc)) return err;
  GlobalConfig& g = cfg.global;
  // The global section is checked before any job, since jobs inherit from it; a bad global
  // protocol list is thus reported as global and not blamed on the first job.
  if (g.scrape_timeout > g.scrape_interval) return Error::New("global scrape timeout greater than scrape interval");
  if (Error err = ValidateProtocols(g.scrape_protocols)) return Errorf("{} for global config", err);
  if (g.metric_name_validation_scheme != "utf8" && g.metric_name_validation_scheme != "legacy") {
    return Errorf("unknown global name validation method specified, must be either 'legacy' or 'utf8', got {}",
                  Quote(g.metric_name_validation_scheme));
  }
  static const std::set<std::string, std::less<>> kEscaping = {"allow-utf-8", "underscores", "dots", "values"};
  if (kEscaping.count(g.metric_name_escaping_scheme) == 0) {
    return Errorf(
        "unknown global name escaping method specified, must be one of 'allow-utf-8', 'underscores', "
        "'dots', 'values', got {}",
        Quote(g.metric_name_escaping_scheme));
  }
  std::set<std::string> names;
  for (ScrapeConfig& job : cfg.scrape_configs) {
    // Resolving comes before validation, so the file discovery check sees the full path, directory
    // included.
    ResolveJob(job, opts.directory);
    if (Error err = ValidateScrapeConfig(job, g)) return err;
    if (!names.insert(job.job_name).second) {
      return Errorf("found multiple scrape configs with job name {}", Quote(job.job_name));
    }
  }
  // Patterns are only made relative to the directory here; GetScrapeConfigs expands them and opens
  // the files.
  for (std::string& p : cfg.scrape_config_files) Resolve(p, opts.directory);
  for (std::string& p : cfg.rule_files) Resolve(p, opts.directory);
  return cfg;
}

Result<Config> Load(std::string_view yaml, const LoadOptions& opts) {
  Result<cfgmap::Value> doc = cfgmap::ParseYAML(yaml);
  if (!doc.ok()) return doc.error();
  return LoadValue(*doc, opts);
}

// Trims only the end, and only newlines, carriage returns and spaces: " abc \r\n" becomes " abc",
// while a trailing tab stays. A file with nothing else in it gives an empty secret, not an error.
Result<std::string> ReadSecretFile(std::string_view what, const std::string& path) {
  Result<std::string> text = ReadNamedFile(what, path);
  if (!text.ok()) return text.error();
  std::string out = std::move(*text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

// A named file wins over value, which is then ignored. The file is read on each call, so a
// replaced secret is picked up the next time.
Result<std::string> SecretOrFile(const std::string& value, std::string_view what, const std::string& file) {
  if (file.empty()) return value;
  return ReadSecretFile(what, file);
}

// For "agent.yml" the directory is ".", so a ca_file of "ca.pem" becomes "./ca.pem". A read error
// is passed on as it is, while parse, decode and validation errors gain the file's path.
Result<Config> LoadFile(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error();
  Result<Config> cfg = Load(*text, {.directory = DirOf(path)});
  if (!cfg.ok()) return Errorf("parsing YAML file {}: {}", path, cfg.error());
  return cfg;
}

}  // namespace quarnel::promengine::config
