#include "pkg/kafka/configkafka/config.h"

#include <array>
#include <charconv>

#include "cfgmap/codec.h"

namespace quarnel::configkafka {

using cfgmap::Field;

cfgmap::FieldList<AWSMSKConfig> AWSMSKConfig::Fields() {
  return {Field("region", &AWSMSKConfig::region).Doc("AWS region of the MSK cluster, for its IAM tokens.")};
}

cfgmap::FieldList<SASLConfig> SASLConfig::Fields() {
  return {Field("username", &SASLConfig::username).Doc("User name of PLAIN and SCRAM."),
          Field("password", &SASLConfig::password).Doc("Password of PLAIN and SCRAM."),
          Field("mechanism", &SASLConfig::mechanism)
              .Doc("PLAIN, SCRAM-SHA-256, SCRAM-SHA-512, OAUTHBEARER or AWS_MSK_IAM_OAUTHBEARER (case-sensitive)."),
          Field("aws_msk", &SASLConfig::aws_msk).Doc("AWS MSK IAM settings of AWS_MSK_IAM_OAUTHBEARER."),
          Field("oauthbearer_token_source,omitempty", &SASLConfig::oauthbearer_token_source)
              .Doc("ID of the extension whose tokens OAUTHBEARER sends.")};
}

Error SASLConfig::Validate() const {
  if (mechanism == "PLAIN" || mechanism == "SCRAM-SHA-256" || mechanism == "SCRAM-SHA-512") {
    if (username.empty()) return Error::New("username is required");
    if (password.IsZero()) return Error::New("password is required");
    return {};
  }
  if (mechanism == "OAUTHBEARER") {
    if (oauthbearer_token_source.Type().String().empty() && oauthbearer_token_source.Name().empty()) {
      return Error::New("oauth2authclient extension is required");
    }
    return {};
  }
  if (mechanism == "AWS_MSK_IAM_OAUTHBEARER") {
    if (aws_msk.region.empty()) return Error::New("region is required for AWS_MSK_IAM_OAUTHBEARER mechanism");
    return {};
  }
  return Errorf(
      "mechanism should be one of 'PLAIN', 'AWS_MSK_IAM_OAUTHBEARER', 'OAUTHBEARER', 'SCRAM-SHA-256' or "
      "'SCRAM-SHA-512'. configured value {}",
      mechanism);
}

cfgmap::FieldList<KerberosConfig> KerberosConfig::Fields() {
  return {Field("service_name", &KerberosConfig::service_name).Doc("Kerberos service name of the brokers."),
          Field("realm", &KerberosConfig::realm).Doc("Kerberos realm of the client principal."),
          Field("use_keytab", &KerberosConfig::use_keytab)
              .Doc("Kept for compatibility: the login uses the keytab exactly when keytab_file is set."),
          Field("username", &KerberosConfig::username).Doc("Kerberos principal name (without the realm)."),
          Field("password", &KerberosConfig::password).Doc("Password of a password login."),
          Field("config_file", &KerberosConfig::config_file)
              .Doc("Kerberos configuration file; empty: the library's defaults."),
          Field("keytab_file", &KerberosConfig::keytab_file).Doc("Keytab of a keytab login."),
          Field("disable_fast_negotiation", &KerberosConfig::disable_fast_negotiation)
              .Doc("Leave FAST pre-authentication (PA-FX-FAST) out of the login.")};
}

cfgmap::FieldList<AuthenticationConfig> AuthenticationConfig::Fields() {
  return {Field("sasl", &AuthenticationConfig::sasl).Doc("SASL authentication."),
          Field("kerberos", &AuthenticationConfig::kerberos).Doc("Kerberos (GSSAPI) authentication.")};
}

Error AuthenticationConfig::Validate() const {
  if (sasl.HasValue() && kerberos.HasValue()) {
    return Error::New("only one of sasl or kerberos authentication can be configured");
  }
  return {};
}

cfgmap::FieldList<MetadataRetryConfig> MetadataRetryConfig::Fields() {
  return {
      Field("max", &MetadataRetryConfig::max).Doc("Retries of a failed request; 0: none."),
      Field("backoff", &MetadataRetryConfig::backoff)
          .Doc("First wait between retries, doubled per retry up to the larger of it and 5s; 0: the client's own.")};
}

cfgmap::FieldList<MetadataConfig> MetadataConfig::Fields() {
  return {Field("full", &MetadataConfig::full).Doc("Kept for compatibility; the clients built here ignore it."),
          Field("refresh_interval", &MetadataConfig::refresh_interval)
              .Doc("Longest time cluster metadata is kept before it is refreshed."),
          Field("retry", &MetadataConfig::retry).Doc("Retries of failed requests.")};
}

cfgmap::FieldList<ClientConfig> ClientConfig::Fields() {
  return {Field("brokers", &ClientConfig::brokers).Doc("Seed brokers, each host:port."),
          Field("protocol_version", &ClientConfig::protocol_version)
              .Doc("Kafka release whose request versions the client keeps to (2.8, 3.6.1, 0.10.2.1); empty: none."),
          Field("client_id", &ClientConfig::client_id).Doc("Client ID sent with every request."),
          Field("auth", &ClientConfig::auth).Doc("Authentication: sasl or kerberos, at most one."),
          Field("tls", &ClientConfig::tls).Doc("TLS of the broker connections; absent: plain TCP."),
          Field("metadata", &ClientConfig::metadata).Doc("Cluster metadata refresh and request retries."),
          Field("rack_id", &ClientConfig::rack_id).Doc("Rack of the client."),
          Field("use_leader_epoch", &ClientConfig::use_leader_epoch)
              .Doc("Kept for compatibility; the clients built here ignore it."),
          Field("conn_idle_timeout", &ClientConfig::conn_idle_timeout)
              .Doc("A broker connection idle this long is closed.")};
}

Error ClientConfig::Validate() const {
  if (brokers.empty()) return Error::New("brokers must be specified");
  if (!protocol_version.empty() && !ParseKafkaVersion(protocol_version)) {
    return Errorf("invalid protocol version: {}", Quote(protocol_version));
  }
  if (conn_idle_timeout <= cfgmap::Duration::zero()) {
    return Errorf("conn_idle_timeout ({}) must be positive", cfgmap::FormatDuration(conn_idle_timeout));
  }
  if (metadata.retry.max < 0) return Errorf("metadata::retry::max ({}) must be non-negative", metadata.retry.max);
  if (metadata.retry.backoff < cfgmap::Duration::zero()) {
    return Errorf("metadata::retry::backoff ({}) must be non-negative", cfgmap::FormatDuration(metadata.retry.backoff));
  }
  return {};
}

ClientConfig NewDefaultClientConfig() {
  ClientConfig c;
  c.brokers = {"localhost:9092"};
  c.client_id = "tessark";
  return c;
}

std::string KafkaRelease::Text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (major == 0) s += "." + std::to_string(fourth);
  return s;
}

namespace {

// The release lines the table knows: 0.8.0 to 0.11.0, then 1.0 to 4.1.
struct Line {
  int major, minor, patch;  // patch: only for 0.x lines
};
constexpr std::array kOldLines = {Line{0, 8, 0},  Line{0, 8, 1},  Line{0, 8, 2},  Line{0, 9, 0},
                                  Line{0, 10, 0}, Line{0, 10, 1}, Line{0, 10, 2}, Line{0, 11, 0}};
constexpr std::array kLastMinor = {1, 8, 9, 1};  // of majors 1..4

std::optional<int> Number(std::string_view part) {
  if (part.empty() || part.size() > 6 || part.front() < '0' || part.front() > '9') return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<KafkaRelease> ParseKafkaVersion(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<int> parts;
  while (true) {
    size_t dot = text.find('.');
    std::optional<int> n = Number(text.substr(0, dot));
    if (!n) return std::nullopt;
    parts.push_back(*n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  KafkaRelease r;
  if (parts[0] == 0) {
    if (parts.size() < 3 || parts.size() > 4) return std::nullopt;
    r = {0, parts[1], parts[2], parts.size() == 4 ? parts[3] : 0};
    for (const Line& l : kOldLines) {
      if (l.minor == r.minor && l.patch == r.patch) return r;
    }
    return std::nullopt;
  }
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  r = {parts[0], parts[1], parts.size() == 3 ? parts[2] : 0, 0};
  if (r.major > static_cast<int>(kLastMinor.size()) || r.minor > kLastMinor[r.major - 1]) return std::nullopt;
  return r;
}

}  // namespace quarnel::configkafka
