// The Kafka client settings shared by Kafka components: the records, their
// defaults (NewDefaultClientConfig) and their validation. The clients built
// from them are internal/kafka's.
//
//   brokers: [kafka-1:9092]
//   protocol_version: 3.6.1        # pins the request versions of that release
//   client_id: tessark
//   auth:
//     sasl: {mechanism: SCRAM-SHA-512, username: u, password: p}
//   tls: {ca_file: /etc/kafka/ca.pem}
//   metadata: {refresh_interval: 10m, retry: {max: 20, backoff: 250ms}}
//
// Validation texts (first failure wins): "brokers must be specified",
// "invalid protocol version: %q", "conn_idle_timeout (%s) must be positive",
// "metadata::retry::max (%d) must be non-negative",
// "metadata::retry::backoff (%s) must be non-negative"; of auth: "only one
// of sasl or kerberos authentication can be configured"; of sasl: "username
// is required", "password is required", "oauth2authclient extension is
// required", "region is required for AWS_MSK_IAM_OAUTHBEARER mechanism",
// "mechanism should be one of 'PLAIN', 'AWS_MSK_IAM_OAUTHBEARER',
// 'OAUTHBEARER', 'SCRAM-SHA-256' or 'SCRAM-SHA-512'. configured value %v".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cfgmap/conf.h"
#include "cfgmap/duration.h"
#include "component/identity.h"
#include "config/configopaque/opaque.h"
#include "config/configoptional/optional.h"
#include "config/configtls/configtls.h"
#include "internal/base/error.h"

namespace quarnel::configkafka {

struct AWSMSKConfig {
  std::string region;
  static cfgmap::FieldList<AWSMSKConfig> Fields();
};

struct SASLConfig {
  std::string username;
  configopaque::String password;
  std::string mechanism;
  AWSMSKConfig aws_msk;
  component::ID oauthbearer_token_source;
  static cfgmap::FieldList<SASLConfig> Fields();
  Error Validate() const;
};

struct KerberosConfig {
  std::string service_name;
  std::string realm;
  bool use_keytab = false;
  std::string username;
  configopaque::String password;
  std::string config_file;
  std::string keytab_file;
  bool disable_fast_negotiation = false;
  static cfgmap::FieldList<KerberosConfig> Fields();
};

struct AuthenticationConfig {
  configoptional::Optional<SASLConfig> sasl;
  configoptional::Optional<KerberosConfig> kerberos;
  static cfgmap::FieldList<AuthenticationConfig> Fields();
  Error Validate() const;
};

struct MetadataRetryConfig {
  int64_t max = 20;
  cfgmap::Duration backoff{std::chrono::milliseconds(250)};
  static cfgmap::FieldList<MetadataRetryConfig> Fields();
};

struct MetadataConfig {
  bool full = true;
  cfgmap::Duration refresh_interval{std::chrono::minutes(10)};
  MetadataRetryConfig retry;
  static cfgmap::FieldList<MetadataConfig> Fields();
};

struct ClientConfig {
  std::vector<std::string> brokers;
  std::string protocol_version;
  std::string client_id;
  AuthenticationConfig auth;
  configoptional::Optional<configtls::ClientConfig> tls;
  MetadataConfig metadata;
  std::string rack_id;
  bool use_leader_epoch = true;
  cfgmap::Duration conn_idle_timeout{std::chrono::seconds(540)};
  static cfgmap::FieldList<ClientConfig> Fields();
  Error Validate() const;
};

ClientConfig NewDefaultClientConfig();

// A Kafka release known to the client's table: its numbers and the
// broker.version.fallback text of librdkafka ("2.8.0").
struct KafkaRelease {
  int major = 0;
  int minor = 0;
  int patch = 0;
  int fourth = 0;
  std::string Text() const;
};

// Reads "2.8", "2.8.1", "v3.6", "0.10.2.1"...: a release of 1.0 or later as
// major.minor[.patch], an older one as 0.minor.patch[.n]; the release line
// must be one the table knows. None otherwise.
std::optional<KafkaRelease> ParseKafkaVersion(std::string_view text);

}  // namespace quarnel::configkafka
