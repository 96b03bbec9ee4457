/*
 * Turns the shared Kafka client settings into an ordered list of librdkafka properties, plus a
 * token hook and the files the client must clean up. CommonOpts fills one ClientOptions from top
 * to bottom and passes it to the SASL and Kerberos helpers, which append to it; the first error
 * ends the build and no options are returned. The security protocol is chosen only after the TLS
 * and authentication steps, because it combines their outcomes. A pinned broker release is looked
 * up in a static table of request versions. The retry back-off function stands apart and shares no
 * state with the rest.
 */
#include "internal/kafka/client.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "config/configtls/configtls.h"
#include "internal/aws/credentials.h"
#include "internal/aws/msktoken.h"
#include "internal/kafka/kerberos.h"

namespace quarnel::kafka {

// Scans in insertion order, so the first entry wins if a key was added twice. A property stored
// with an empty value looks the same as an absent one.
std::string ClientOptions::Get(std::string_view key) const {
  for (const auto& [k, v] : properties) {
    if (k == key) return v;
  }
  return {};
}

namespace {

// Cuts the port at the last colon, then strips the brackets of an IPv6 literal: "[::1]:9092"
// becomes "[::1]", then "::1". CommonOpts uses the answer only to decide whether to warn.
bool IsLoopbackBroker(std::string_view broker) {
  std::string_view host = broker.substr(0, broker.rfind(':'));
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host == "localhost" || host.starts_with("127.") || host == "::1";
}

// Appends without looking for an earlier entry, so properties keep the order of the calls.
void Set(ClientOptions& o, std::string key, std::string value) {
  o.properties.emplace_back(std::move(key), std::move(value));
}

// Fractions of a millisecond are cut, not rounded: 1.5 ms gives "1".
std::string Millis(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

Error ConfigureSASL(ClientOptions& o, const configkafka::SASLConfig& sasl,
                    const std::shared_ptr<component::Host>& host) {
  const std::string& m = sasl.mechanism;
  if (m == "PLAIN" || m == "SCRAM-SHA-256" || m == "SCRAM-SHA-512") {
    Set(o, "sasl.mechanisms", m);
    Set(o, "sasl.username", sasl.username);
    Set(o, "sasl.password", static_cast<std::string>(sasl.password));
    return {};
  }
  if (m == "OAUTHBEARER") {
    // A missing host and an unknown extension both leave ext null and end in the same error.
    std::shared_ptr<component::Component> ext;
    if (host != nullptr) {
      component::Extensions all = host->GetExtensions();
      auto it = all.find(sasl.oauthbearer_token_source);
      if (it != all.end()) ext = it->second;
    }
    if (ext == nullptr) return Errorf("extension {} is not configured", sasl.oauthbearer_token_source.String());
    std::string id = sasl.oauthbearer_token_source.String();
    // The lambda holds a shared_ptr, so the extension object outlives this call for as long as the
    // options do. Whether it is a TokenSource is checked when a token is asked for, so an
    // extension of the wrong kind fails at authentication, not here.
    o.token = [ext, id](const Context& ctx) -> Result<std::string> {
      auto* source = dynamic_cast<TokenSource*>(ext.get());
      if (source == nullptr) return Errorf("extension {} does not provide tokens", id);
      return source->Token(ctx);
    };
    Set(o, "sasl.mechanisms", "OAUTHBEARER");
    return {};
  }
  if (m == "AWS_MSK_IAM_OAUTHBEARER") {
    // The credentials chain is built once, and a failure here stops the configuration. The hook
    // below retrieves credentials and signs with the current time on each call, so every token is
    // freshly made.
    Result<std::shared_ptr<aws::CredentialsProvider>> chain = aws::NewDefaultCredentialsChain({});
    if (!chain.ok()) return Errorf("failed to load AWS config: {}", chain.error());
    std::shared_ptr<aws::CredentialsProvider> creds = *chain;
    std::string region = sasl.aws_msk.region;
    o.token = [creds, region](const Context& ctx) -> Result<std::string> {
      Result<aws::Credentials> c = creds->Retrieve(ctx);
      if (!c.ok()) return c.error();
      return aws::MSKAuthToken(region, *c, std::chrono::system_clock::now(), "quarnel-agent");
    };
    Set(o, "sasl.mechanisms", "OAUTHBEARER");
    return {};
  }
  return Errorf("unsupported SASL mechanism: {}", m);
}

Error ConfigureKerberos(ClientOptions& o, const configkafka::KerberosConfig& k) {
  const std::string principal = k.realm.empty() ? k.username : k.username + "@" + k.realm;
  // The ticket goes into a cache of this client's own; librdkafka's GSSAPI
  // (Cyrus SASL) finds it through KRB5CCNAME.
  static std::atomic<int> seq{0};
  // An unset or empty TMPDIR falls back to /tmp. The process ID and the counter give each client
  // of each running process its own path.
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quarnel-krb5cc-" +
                           std::to_string(::getpid()) + "-" + std::to_string(seq.fetch_add(1));
  if (Error err = KerberosLogin({.principal = principal,
                                 .password = static_cast<std::string>(k.password),
                                 .keytab_file = k.keytab_file,
                                 .config_file = k.config_file,
                                 .ccache = "FILE:" + path})) {
    // The path is not yet in owned_files at this point, so a cache left by a failed login has to
    // be removed here.
    std::remove(path.c_str());
    return err;
  }
  o.owned_files.push_back(path);
  ::setenv("KRB5CCNAME", ("FILE:" + path).c_str(), 1);
  Set(o, "sasl.mechanisms", "GSSAPI");
  Set(o, "sasl.kerberos.service.name", k.service_name);
  Set(o, "sasl.kerberos.principal", principal);
  // No shell command built from configured values: the login above is the
  // only one.
  Set(o, "sasl.kerberos.kinit.cmd", "");
  return {};
}

}  // namespace

Result<ClientOptions> CommonOpts(const Context& ctx, const std::shared_ptr<component::Host>& host,
                                 const configkafka::ClientConfig& cfg, const Logger& logger) {
  (void)ctx;
  ClientOptions o;
  o.logger = logger.Named("kafka-client");
  std::string brokers;
  for (const std::string& b : cfg.brokers) brokers += (brokers.empty() ? "" : ",") + b;
  Set(o, "bootstrap.servers", brokers);
  bool tls = false;
  if (const configtls::ClientConfig* t = cfg.tls.Get()) {
    // The loaded context is used only for its error and for whether it is null, which means no
    // TLS. librdkafka gets the certificate settings themselves, as files or PEM text, through the
    // properties below.
    Result<std::shared_ptr<configtls::TLSContext>> loaded = t->LoadTLSConfig();
    if (!loaded.ok()) return loaded.error();  // "failed to load TLS config: ..."
    if (*loaded != nullptr) {
      tls = true;
      const configtls::Config& c = t->config;
      if (!c.ca_file.empty()) Set(o, "ssl.ca.location", c.ca_file);
      if (!c.ca_pem.IsZero()) Set(o, "ssl.ca.pem", static_cast<std::string>(c.ca_pem));
      if (!c.cert_file.empty()) Set(o, "ssl.certificate.location", c.cert_file);
      if (!c.cert_pem.IsZero()) Set(o, "ssl.certificate.pem", static_cast<std::string>(c.cert_pem));
      if (!c.key_file.empty()) Set(o, "ssl.key.location", c.key_file);
      if (!c.key_pem.IsZero()) Set(o, "ssl.key.pem", static_cast<std::string>(c.key_pem));
      if (t->insecure_skip_verify) {
        Set(o, "enable.ssl.certificate.verification", "false");
        Set(o, "ssl.endpoint.identification.algorithm", "none");
      }
    }
  }
  bool sasl = false;
  if (const configkafka::SASLConfig* s = cfg.auth.sasl.Get()) {
    if (Error err = ConfigureSASL(o, *s, host)) return Errorf("failed to configure SASL: {}", err);
    sasl = true;
  }
  if (const configkafka::KerberosConfig* k = cfg.auth.kerberos.Get()) {
    if (Error err = ConfigureKerberos(o, *k)) return Errorf("failed to configure Kerberos: {}", err);
    sasl = true;
  }
  // Kerberos counts as SASL here. For example, Kerberos with TLS gives "sasl_ssl", and without TLS
  // "sasl_plaintext".
  Set(o, "security.protocol", sasl ? (tls ? "sasl_ssl" : "sasl_plaintext") : (tls ? "ssl" : "plaintext"));
  if (sasl && !tls) {
    for (const std::string& b : cfg.brokers) {
      if (IsLoopbackBroker(b)) continue;
      logger.Warn("SASL credentials go to a broker over plain TCP; configure tls", {{"broker", b}});
    }
  }
  if (!cfg.client_id.empty()) Set(o, "client.id", cfg.client_id);
  if (!cfg.rack_id.empty()) Set(o, "client.rack", cfg.rack_id);
  // A zero interval sets no property, which leaves librdkafka's own default in force; the retry
  // back-off and the idle timeout below work the same way. The retry count is always set, so a 0
  // there does reach librdkafka.
  if (cfg.metadata.refresh_interval > std::chrono::nanoseconds::zero()) {
    Set(o, "metadata.max.age.ms", Millis(cfg.metadata.refresh_interval));
  }
  Set(o, "retries", std::to_string(cfg.metadata.retry.max));
  if (cfg.metadata.retry.backoff > std::chrono::nanoseconds::zero()) {
    // librdkafka 2.0 takes the first wait only; it grows the later ones itself.
    Set(o, "retry.backoff.ms", Millis(cfg.metadata.retry.backoff));
  }
  if (cfg.conn_idle_timeout > std::chrono::nanoseconds::zero()) {
    Set(o, "connections.max.idle.ms", Millis(cfg.conn_idle_timeout));
  }
  if (!cfg.protocol_version.empty()) {
    std::optional<configkafka::KafkaRelease> r = configkafka::ParseKafkaVersion(cfg.protocol_version);
    if (!r) return Errorf("invalid protocol version: {}", Quote(cfg.protocol_version));
    // The version map is kept in the options and logged. What librdkafka itself receives about the
    // release is the two properties set below.
    o.key_versions = KeyVersions(*r);
    Plain::Map versions;
    for (const auto& [k, v] : o.key_versions) versions[k] = Plain(static_cast<int64_t>(v));
    logger.Info("setting kafka protocol version", {{"version", cfg.protocol_version}, {"key_versions", versions}});
    // Brokers before 0.10 answer no version request: the release says it all.
    if (r->major == 0 && r->minor < 10) Set(o, "api.version.request", "false");
    Set(o, "broker.version.fallback", r->Text());
  }
  return o;
}

std::function<std::chrono::nanoseconds(int)> NewRetryBackoffFn(std::chrono::nanoseconds initial,
                                                               std::chrono::nanoseconds maximum,
                                                               std::function<double()> unit) {
  if (!unit) {
    unit = [] {
      // One generator per thread, seeded on first use, lets the returned function run on several
      // threads without a lock.
      thread_local std::mt19937_64 gen{std::random_device{}()};
      return std::uniform_real_distribution<double>(0, 1)(gen);
    };
  }
  return [initial, maximum, unit](int attempt) -> std::chrono::nanoseconds {
    if (attempt < 1) return initial;
    int64_t d = initial.count();
    // Bounds the loop below; without it, an initial wait of 0 would never trip the overflow check
    // and would loop for the full attempt count.
    if (attempt - 1 >= 64) return maximum;
    for (int i = 0; i < attempt - 1; ++i) {
      if (d > INT64_MAX / 2) return maximum;
      d *= 2;
    }
    // The cap is applied after this random factor, so no jittered wait exceeds the maximum. With
    // an initial wait of 100 ms, attempt 3 doubles twice to 400 ms and then waits 320 to 480 ms.
    double factor = 0.8 + 0.4 * unit();
    auto waited = static_cast<int64_t>(static_cast<double>(d) * factor);
    if (waited <= 0) return maximum;
    return std::min(std::chrono::nanoseconds(waited), maximum);
  };
}

namespace {

// A request kind and the releases that raised its highest version:
// {major, minor, version}, oldest first.
struct Step {
  // The version holds from this release until the next step in the list.
  int major, minor, version;
};
struct Kind {
  const char* name;
  std::vector<Step> steps;  // major 0 lines are 0.minor
};

// Built once, on first use, and returned by reference. Steps must stay in ascending release order,
// because KeyVersions keeps the last one that matches. A release that raised nothing needs no
// entry: 2.7 gets DescribeConfigs 3 from the 2.6 step.
const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"ApiVersions", {{0, 10, 0}, {0, 11, 1}, {2, 0, 2}, {2, 4, 3}}},
      {"DescribeConfigs", {{0, 11, 0}, {1, 1, 1}, {2, 0, 2}, {2, 6, 3}, {2, 8, 4}}},
      {"DescribeGroups", {{0, 9, 0}, {0, 11, 1}, {2, 0, 2}, {2, 3, 3}, {2, 4, 5}}},
      {"FindCoordinator", {{0, 8, 0}, {0, 11, 1}, {2, 0, 2}, {2, 4, 3}, {3, 0, 4}}},
      {"ListGroups", {{0, 9, 0}, {0, 11, 1}, {2, 0, 2}, {2, 4, 3}, {2, 6, 4}}},
      {"ListOffsets", {{0, 8, 0}, {0, 10, 1}, {0, 11, 2}, {2, 0, 3}, {2, 1, 4}, {2, 2, 5}, {3, 0, 7}}},
      {"Metadata",
       {{0, 8, 0},
        {0, 10, 1},
        {0, 11, 4},
        {1, 0, 5},
        {2, 0, 6},
        {2, 1, 7},
        {2, 3, 8},
        {2, 4, 9},
        {2, 8, 11},
        {3, 1, 12}}},
      {"OffsetFetch", {{0, 8, 1}, {0, 10, 2}, {0, 11, 3}, {2, 0, 4}, {2, 1, 5}, {2, 4, 6}, {2, 5, 7}, {3, 0, 8}}},
      {"SaslAuthenticate", {{1, 0, 0}, {2, 0, 1}, {2, 2, 2}}},
      {"SaslHandshake", {{0, 10, 0}, {1, 0, 1}}},
  };
  return kinds;
}

}  // namespace

std::map<std::string, int> KeyVersions(const configkafka::KafkaRelease& release) {
  // 0.minor lines order below 1.0 by their minor; 0.10.1 and 0.10.2 count as
  // 0.10 here.
  auto rank = [](int major, int minor) { return major * 100 + minor; };
  // Release 2.1 ranks 201 and 0.11 ranks 11, so plain integer comparison orders them as long as
  // minors stay below 100. For 2.1, ListOffsets stops at the 2.1 step (version 4), since 2.2 ranks
  // 202.
  const int r = rank(release.major, release.minor);
  std::map<std::string, int> out;
  for (const Kind& k : Kinds()) {
    int v = -1;
    for (const Step& s : k.steps) {
      if (rank(s.major, s.minor) <= r) v = s.version;
    }
    // Version 0 is a real version, so -1 marks a request the release does not have. Release 0.9
    // gets ListGroups 0 but no ApiVersions entry, whose first step is 0.10.
    if (v >= 0) out[k.name] = v;
  }
  return out;
}

}  // namespace quarnel::kafka
