// The `elasticbeanstalk` section and its resource attributes (all on by
// default).
//
//   elasticbeanstalk:
//     environment_file: /var/elasticbeanstalk/xray/environment.conf
//     resource_attributes:
//       service.version: {enabled: false}
#pragma once

#include <string>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"
#include "tdata/tcommon/resource.h"

namespace quarnel::resourcedetectionprocessor::elasticbeanstalk {

using internal::ResourceAttributeConfig;

inline constexpr std::string_view kDefaultEnvironmentFile = "/var/elasticbeanstalk/xray/environment.conf";

// One entry per attribute, in key order.
struct ResourceAttributesConfig {
  ResourceAttributeConfig cloud_platform;
  ResourceAttributeConfig cloud_provider;
  ResourceAttributeConfig deployment_environment;
  ResourceAttributeConfig deployment_environment_name;
  ResourceAttributeConfig deployment_id;
  ResourceAttributeConfig service_instance_id;
  ResourceAttributeConfig service_version;

  static cfgmap::FieldList<ResourceAttributesConfig> Fields();
};

ResourceAttributesConfig DefaultResourceAttributesConfig();

struct Config {
  std::string environment_file = std::string(kDefaultEnvironmentFile);
  ResourceAttributesConfig resource_attributes = DefaultResourceAttributesConfig();

  static cfgmap::FieldList<Config> Fields();
};

// Puts only the enabled attributes; Emit hands the resource over and
// starts an empty one.
class ResourceBuilder {
 public:
  explicit ResourceBuilder(const ResourceAttributesConfig& cfg) : config_(cfg), res_(tcommon::NewResource()) {}
  void SetCloudPlatform(std::string_view v) { Str(config_.cloud_platform, "cloud.platform", v); }
  void SetCloudProvider(std::string_view v) { Str(config_.cloud_provider, "cloud.provider", v); }
  void SetDeploymentEnvironment(std::string_view v) {
    Str(config_.deployment_environment, "deployment.environment", v);
  }
  void SetDeploymentEnvironmentName(std::string_view v) {
    Str(config_.deployment_environment_name, "deployment.environment.name", v);
  }
  void SetDeploymentID(std::string_view v) { Str(config_.deployment_id, "deployment.id", v); }
  void SetServiceInstanceID(std::string_view v) { Str(config_.service_instance_id, "service.instance.id", v); }
  void SetServiceVersion(std::string_view v) { Str(config_.service_version, "service.version", v); }
  tdata::Owned<tcommon::Resource> Emit();

 private:
  void Str(const ResourceAttributeConfig& c, std::string_view key, std::string_view v) {
    if (c.enabled) res_->Attributes().PutStr(key, v);
  }

  ResourceAttributesConfig config_;
  tdata::Owned<tcommon::Resource> res_;
};

}  // namespace quarnel::resourcedetectionprocessor::elasticbeanstalk
