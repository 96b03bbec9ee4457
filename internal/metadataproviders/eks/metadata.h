// What the eks detector reads of the cluster and of the EC2 API: the API
// server's version and OpenID issuer, the node's provider ID, and the
// node instance's account, image, type, private DNS name and cluster tag.
// The cache of region and instance ID outlives detections (guarded here).
//
// Texts: "failed to retrieve cluster version: %w", "failed to retrieve
// OIDC configuration: %w", "failed to parse OIDC configuration: %w",
// "can't get K8s Instance Metadata; node name is empty", "can't get K8s
// Instance Metadata; failed to retrieve k8s node %w", "failed to retrieve
// region or instanceId from mockProviderID: %s", "failed to get instance
// metadata: %w".
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/aws/ec2api.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::k8sclient {
class Client;
}  // namespace quarnel::k8sclient

namespace quarnel::metadataproviders::eks {

struct InstanceMetadata {
  std::string availability_zone{};
  std::string account_id{};
  std::string instance_id{};
  std::string region{};
  std::string cluster_name{};
  std::string image_id{};
  std::string instance_type{};
  std::string hostname{};
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<std::string> ClusterVersion(const Context& ctx) = 0;
  virtual Result<InstanceMetadata> GetInstanceMetadata(const Context& ctx) = 0;
  virtual Result<InstanceMetadata> GetK8sInstanceMetadata(const Context& ctx) = 0;
  virtual Result<std::string> OIDCIssuer(const Context& ctx) = 0;
  virtual void SetRegionInstanceID(const std::string& region, const std::string& instance_id) = 0;
};

// The EC2 API client for a region.
using EC2ClientFor = std::function<Result<std::unique_ptr<aws::ec2api::API>>(const std::string& region)>;

std::unique_ptr<Provider> NewProvider(std::string node_name, std::shared_ptr<k8sclient::Client> client,
                                      EC2ClientFor ec2);

struct ZoneRegionInstance {
  std::string zone{};
  std::string region{};
  std::string instance_id{};
};
// aws:///<zone>/<instance>: at least five "/"-separated parts, the first
// "aws:", the fourth and fifth not empty; all empty otherwise.
ZoneRegionInstance ParseRegionAndInstanceID(std::string_view provider_id);
// The first "aws:eks:cluster-name" or "eks:cluster-name" tag's value, or
// the rest of the first "kubernetes.io/cluster/<name>" key, whichever
// comes first; "" when none.
std::string ClusterNameFromTags(const std::vector<aws::ec2api::Reservation>& reservations);
// The `issuer` member of an OpenID configuration document.
Result<std::string> DecodeOIDCIssuer(std::string_view json);
// The `gitVersion` member of the server's version document.
Result<std::string> DecodeGitVersion(std::string_view json);

}  // namespace quarnel::metadataproviders::eks
