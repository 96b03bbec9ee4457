// The OpenShift cluster's own description, asked of its API server over
// HTTPS with a bearer token: the infrastructure (cluster name, platform,
// region) and the cluster versions.
//
// A token given as text is sent as it is; otherwise the token file is read
// again for every request (projected tokens rotate). Answers are read up
// to 1 MiB; error texts carry at most a short, escaped excerpt of one.
//
// Texts: "OpenShift API returned status %s", "Kubernetes API returned
// status %s", "unable to unmarshal response, err: %w, response: %s".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::configtls {
class TLSContext;
}  // namespace quarnel::configtls

namespace quarnel::metadataproviders::openshift {

struct InfrastructureAPIResponse {
  struct PlatformStatus {
    std::string aws_region;            // aws.region
    std::string azure_cloud_name;      // azure.cloudName
    std::string gcp_region;            // gcp.region
    std::string ibmcloud_location;     // ibmcloud.location
    std::string openstack_cloud_name;  // openstack.cloudName
    std::string type;
  };
  struct Status {
    std::string control_plane_topology;
    std::string infrastructure_name;
    std::string infrastructure_topology;
    PlatformStatus platform_status;
  };
  Status status;
};

// Decodes an infrastructure answer; keys not listed are ignored, a listed
// key of the wrong type fails.
Result<InfrastructureAPIResponse> DecodeInfrastructure(std::string_view body);

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<InfrastructureAPIResponse> Infrastructure(const Context& ctx) = 0;
  virtual Result<std::string> K8SClusterVersion(const Context& ctx) = 0;
  virtual Result<std::string> OpenShiftClusterVersion(const Context& ctx) = 0;
};

// Where the bearer token comes from: the text itself, or else the file.
struct Token {
  std::string text;
  std::string file;
  // The token to send now: the text, or the file's content without
  // surrounding white space. A token with control characters fails.
  Result<std::string> Current() const;
};

// tls: none for libcurl's default verification. Requests go through the
// environment's proxy settings.
std::unique_ptr<Provider> NewProvider(std::string address, Token token, std::shared_ptr<configtls::TLSContext> tls);

}  // namespace quarnel::metadataproviders::openshift
