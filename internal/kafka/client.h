// Kafka clients built from the shared client settings (configkafka): the
// client's settings as librdkafka properties (CommonOpts) and the cluster
// admin client over librdkafka, loaded on first use (libkafka).
//
//   Result<std::shared_ptr<ClusterAdmin>> adm = NewKafkaClusterAdminClient(ctx, host, cfg, logger);
//
// Texts: "failed to load TLS config: %w", "failed to configure SASL: %w"
// (around "extension %s is not configured", "unsupported SASL mechanism:
// %s"), "failed to configure Kerberos: %w", and the loader's "cannot load
// librdkafka (librdkafka.so.1): ...".
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "component/component.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/kafka/admin.h"
#include "pkg/kafka/configkafka/config.h"

namespace quarnel::kafka {

// What an extension named by oauthbearer_token_source offers.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The access token, or an error.
  virtual Result<std::string> Token(const Context& ctx) = 0;
};

// The settings of one client: librdkafka properties in order, and the hooks
// the client calls.
struct ClientOptions {
  std::vector<std::pair<std::string, std::string>> properties;
  // The child logger that receives the client's own lines.
  Logger logger;
  // OAUTHBEARER: called at every authentication.
  std::function<Result<std::string>(const Context&)> token;
  // The request versions of the pinned release (protocol_version), by
  // request name.
  std::map<std::string, int> key_versions;
  // Files the client owns (its Kerberos credentials cache), removed when
  // it closes.
  std::vector<std::string> owned_files;

  // The value of a property; empty when absent.
  std::string Get(std::string_view key) const;
};

Result<ClientOptions> CommonOpts(const Context& ctx, const std::shared_ptr<component::Host>& host,
                                 const configkafka::ClientConfig& cfg, const Logger& logger);

Result<std::shared_ptr<ClusterAdmin>> NewKafkaClusterAdminClient(const Context& ctx,
                                                                 const std::shared_ptr<component::Host>& host,
                                                                 const configkafka::ClientConfig& cfg,
                                                                 const Logger& logger);

// The wait before retry number `attempt`: initial doubled attempt-1 times,
// times a factor in [0.8, 1.2), at most maximum (maximum when the doubling
// overflows or the result is not above 0); initial for attempts below 1.
// `unit` draws the factor's [0, 1) part (tests fix it).
std::function<std::chrono::nanoseconds(int)> NewRetryBackoffFn(std::chrono::nanoseconds initial,
                                                               std::chrono::nanoseconds maximum,
                                                               std::function<double()> unit = {});

// The highest version of each request kind a Kafka release supports, by
// the request's protocol name.
std::map<std::string, int> KeyVersions(const configkafka::KafkaRelease& release);

}  // namespace quarnel::kafka
