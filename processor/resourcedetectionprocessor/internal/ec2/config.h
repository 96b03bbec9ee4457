// The `ec2` section and its resource attributes (all on by default).
//
//   ec2:
//     tags: ["^env$"]               # tag keys reported as ec2.tag.<key>
//     tags_from_imds: false         # read them from IMDS, not the EC2 API
//     max_attempts: 3               # IMDS retry
//     max_backoff: 20s
//     imds_endpoint: http://169.254.169.254
//     ec2_endpoint: ""              # empty: https://ec2.<region>.amazonaws.com
//     resource_attributes:
//       host.name: {enabled: false}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cfgmap/duration.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"
#include "tdata/tcommon/resource.h"

namespace quarnel::resourcedetectionprocessor::ec2 {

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

  static cfgmap::FieldList<ResourceAttributesConfig> Fields();
};

ResourceAttributesConfig DefaultResourceAttributesConfig();

struct Config {
  std::vector<std::string> tags;
  ResourceAttributesConfig resource_attributes = DefaultResourceAttributesConfig();
  int max_attempts = 3;
  cfgmap::Duration max_backoff = std::chrono::seconds(20);
  bool fail_on_missing_metadata = false;  // deprecated: the processor's flag
  bool tags_from_imds = false;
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
  tdata::Owned<tcommon::Resource> Emit();

 private:
  void Str(const ResourceAttributeConfig& c, std::string_view key, std::string_view v) {
    if (c.enabled) res_->Attributes().PutStr(key, v);
  }

  ResourceAttributesConfig config_;
  tdata::Owned<tcommon::Resource> res_;
};

}  // namespace quarnel::resourcedetectionprocessor::ec2
