// The Oracle Cloud instance metadata service (version 2): a HEAD probe of
// the endpoint, at most 200 ms, then the instance document by GET; every
// request carries `Authorization: Bearer Oracle`.
//
// Texts: "failed to query OracleCloud IMDS: %w", "received non-OK response
// from OracleCloud IMDS: %s", "failed to read OracleCloud IMDS reply: %w",
// "failed to decode OracleCloud IMDS reply: %w".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::confighttp {
class Client;
}  // namespace quarnel::confighttp

namespace quarnel::metadataproviders::oraclecloud {

inline constexpr std::string_view kDefaultEndpoint = "http://169.254.169.254/opc/v2/instance/";
inline constexpr std::chrono::milliseconds kProbeTimeout{200};

struct InstanceMetadata {
  std::string oke_cluster_display_name;
  std::string realm;
};

struct ComputeMetadata {
  std::string host_id;
  std::string host_display_name;
  std::string host_type;
  std::string region_id;
  std::string availability_domain;
  InstanceMetadata metadata;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Whether the service answered the probe with 200.
  virtual bool IsRunningOnOracleCloud(const Context& ctx) = 0;
  // No document (and no error) for a reply that is the JSON literal null.
  virtual Result<std::optional<ComputeMetadata>> Metadata(const Context& ctx) = 0;
};

// probe_timeout: the probe's limit (tests on a loaded machine raise it).
std::unique_ptr<Provider> NewProvider(std::string endpoint, std::shared_ptr<confighttp::Client> client,
                                      std::chrono::milliseconds probe_timeout = kProbeTimeout);

Result<std::optional<ComputeMetadata>> DecodeComputeMetadata(std::string_view json);

}  // namespace quarnel::metadataproviders::oraclecloud
