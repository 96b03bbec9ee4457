// The `lambda` section and its resource attributes (all on by default).
//
//   lambda:
//     resource_attributes:
//       faas.max_memory: {enabled: false}
#pragma once

#include <string_view>

#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"
#include "tdata/tcommon/resource.h"

namespace quarnel::resourcedetectionprocessor::lambda {

using internal::ResourceAttributeConfig;

// One entry per attribute, in key order.
struct ResourceAttributesConfig {
  ResourceAttributeConfig aws_log_group_names;
  ResourceAttributeConfig aws_log_stream_names;
  ResourceAttributeConfig cloud_platform;
  ResourceAttributeConfig cloud_provider;
  ResourceAttributeConfig cloud_region;
  ResourceAttributeConfig faas_instance;
  ResourceAttributeConfig faas_max_memory;
  ResourceAttributeConfig faas_name;
  ResourceAttributeConfig faas_version;

  static cfgmap::FieldList<ResourceAttributesConfig> Fields();
};

ResourceAttributesConfig DefaultResourceAttributesConfig();

struct Config {
  ResourceAttributesConfig resource_attributes = DefaultResourceAttributesConfig();

  static cfgmap::FieldList<Config> Fields();
};

// Puts only the enabled attributes; Emit hands the resource over and
// starts an empty one.
class ResourceBuilder {
 public:
  explicit ResourceBuilder(const ResourceAttributesConfig& cfg) : config_(cfg), res_(tcommon::NewResource()) {}
  // A list of the one text v.
  void SetAwsLogGroupNames(std::string_view v) { List(config_.aws_log_group_names, "aws.log.group.names", v); }
  void SetAwsLogStreamNames(std::string_view v) { List(config_.aws_log_stream_names, "aws.log.stream.names", v); }
  void SetCloudPlatform(std::string_view v) { Str(config_.cloud_platform, "cloud.platform", v); }
  void SetCloudProvider(std::string_view v) { Str(config_.cloud_provider, "cloud.provider", v); }
  void SetCloudRegion(std::string_view v) { Str(config_.cloud_region, "cloud.region", v); }
  void SetFaaSInstance(std::string_view v) { Str(config_.faas_instance, "faas.instance", v); }
  void SetFaaSMaxMemory(std::string_view v) { Str(config_.faas_max_memory, "faas.max_memory", v); }
  void SetFaaSName(std::string_view v) { Str(config_.faas_name, "faas.name", v); }
  void SetFaaSVersion(std::string_view v) { Str(config_.faas_version, "faas.version", v); }
  tdata::Owned<tcommon::Resource> Emit();

 private:
  void Str(const ResourceAttributeConfig& c, std::string_view key, std::string_view v) {
    if (c.enabled) res_->Attributes().PutStr(key, v);
  }
  void List(const ResourceAttributeConfig& c, std::string_view key, std::string_view v) {
    if (c.enabled) res_->Attributes().PutEmptySlice(key).AppendEmpty().SetStr(v);
  }

  ResourceAttributesConfig config_;
  tdata::Owned<tcommon::Resource> res_;
};

}  // namespace quarnel::resourcedetectionprocessor::lambda
