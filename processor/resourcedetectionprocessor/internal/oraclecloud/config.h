// The `oraclecloud` section and its resource attributes (all on by default
// but cloud.resource_id).
//
//   oraclecloud:
//     endpoint: http://169.254.169.254/opc/v2/instance/
//     resource_attributes:
//       cloud.resource_id: {enabled: true}
#pragma once

#include <string>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::oraclecloud {

using internal::ResourceAttributeConfig;

struct ResourceAttributesConfig {
  ResourceAttributeConfig cloud_availability_zone{.enabled = true};
  ResourceAttributeConfig cloud_platform{.enabled = true};
  ResourceAttributeConfig cloud_provider{.enabled = true};
  ResourceAttributeConfig cloud_region{.enabled = true};
  ResourceAttributeConfig cloud_resource_id{.enabled = false};
  ResourceAttributeConfig host_id{.enabled = true};
  ResourceAttributeConfig host_name{.enabled = true};
  ResourceAttributeConfig host_type{.enabled = true};
  ResourceAttributeConfig k8s_cluster_name{.enabled = true};
  ResourceAttributeConfig oracle_cloud_realm{.enabled = true};

  static cfgmap::FieldList<ResourceAttributesConfig> Fields();
};

struct Config {
  std::string endpoint = "http://169.254.169.254/opc/v2/instance/";
  ResourceAttributesConfig resource_attributes{};

  static cfgmap::FieldList<Config> Fields();
};

class ResourceBuilder : public internal::TextResourceBuilder {
 public:
  explicit ResourceBuilder(const ResourceAttributesConfig& cfg) : config_(cfg) {}
  void SetCloudAvailabilityZone(std::string_view v) {
    Str(config_.cloud_availability_zone, "cloud.availability_zone", v);
  }
  void SetCloudPlatform(std::string_view v) { Str(config_.cloud_platform, "cloud.platform", v); }
  void SetCloudProvider(std::string_view v) { Str(config_.cloud_provider, "cloud.provider", v); }
  void SetCloudRegion(std::string_view v) { Str(config_.cloud_region, "cloud.region", v); }
  void SetCloudResourceID(std::string_view v) { Str(config_.cloud_resource_id, "cloud.resource_id", v); }
  void SetHostID(std::string_view v) { Str(config_.host_id, "host.id", v); }
  void SetHostName(std::string_view v) { Str(config_.host_name, "host.name", v); }
  void SetHostType(std::string_view v) { Str(config_.host_type, "host.type", v); }
  void SetK8SClusterName(std::string_view v) { Str(config_.k8s_cluster_name, "k8s.cluster.name", v); }
  void SetOracleCloudRealm(std::string_view v) { Str(config_.oracle_cloud_realm, "oracle_cloud.realm", v); }

 private:
  ResourceAttributesConfig config_;
};

}  // namespace quarnel::resourcedetectionprocessor::oraclecloud
