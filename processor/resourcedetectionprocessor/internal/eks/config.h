// The `eks` section and its resource attributes (only cloud.platform and
// cloud.provider on by default).
//
//   eks:
//     node_from_env_var: K8S_NODE_NAME   # the variable holding the node's name
//     imds_endpoint: http://169.254.169.254
//     ec2_endpoint: ""                   # empty: https://ec2.<region>.amazonaws.com
//     resource_attributes:
//       k8s.cluster.name: {enabled: true}
#pragma once

#include <string>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"
#include "tdata/tcommon/resource.h"

namespace quarnel::resourcedetectionprocessor::eks {

using internal::ResourceAttributeConfig;

// One entry per attribute, in key order.
struct ResourceAttributesConfig {
  ResourceAttributeConfig cloud_account_id;
  ResourceAttributeConfig cloud_availability_zone;
  ResourceAttributeConfig cloud_platform;
  ResourceAttributeConfig cloud_provider;
  ResourceAttributeConfig cloud_region;
  ResourceAttributeConfig host_id;
  ResourceAttributeConfig host_image_id;
  ResourceAttributeConfig host_name;
  ResourceAttributeConfig host_type;
  ResourceAttributeConfig k8s_cluster_name;

  static cfgmap::FieldList<ResourceAttributesConfig> Fields();
};

ResourceAttributesConfig DefaultResourceAttributesConfig();

struct Config {
  ResourceAttributesConfig resource_attributes = DefaultResourceAttributesConfig();
  std::string node_from_env_var;
  std::string imds_endpoint = "http://169.254.169.254";
  std::string ec2_endpoint;

  static cfgmap::FieldList<Config> Fields();
};

// Puts only the enabled attributes; Emit hands the resource over and
// starts an empty one.
class ResourceBuilder {
 public:
  explicit ResourceBuilder(const ResourceAttributesConfig& cfg) : config_(cfg), res_(tcommon::NewResource()) {}
  void SetCloudAccountID(std::string_view v) { Str(config_.cloud_account_id, "cloud.account.id", v); }
  void SetCloudAvailabilityZone(std::string_view v) {
    Str(config_.cloud_availability_zone, "cloud.availability_zone", v);
  }
  void SetCloudPlatform(std::string_view v) { Str(config_.cloud_platform, "cloud.platform", v); }
  void SetCloudProvider(std::string_view v) { Str(config_.cloud_provider, "cloud.provider", v); }
  void SetCloudRegion(std::string_view v) { Str(config_.cloud_region, "cloud.region", v); }
  void SetHostID(std::string_view v) { Str(config_.host_id, "host.id", v); }
  void SetHostImageID(std::string_view v) { Str(config_.host_image_id, "host.image.id", v); }
  void SetHostName(std::string_view v) { Str(config_.host_name, "host.name", v); }
  void SetHostType(std::string_view v) { Str(config_.host_type, "host.type", v); }
  void SetK8SClusterName(std::string_view v) { Str(config_.k8s_cluster_name, "k8s.cluster.name", v); }
  tdata::Owned<tcommon::Resource> Emit();

 private:
  void Str(const ResourceAttributeConfig& c, std::string_view key, std::string_view v) {
    if (c.enabled) res_->Attributes().PutStr(key, v);
  }

  ResourceAttributesConfig config_;
  tdata::Owned<tcommon::Resource> res_;
};

}  // namespace quarnel::resourcedetectionprocessor::eks
