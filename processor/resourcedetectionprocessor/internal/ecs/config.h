// The `ecs` section and its resource attributes (all on by default).
//
//   ecs:
//     resource_attributes:
//       aws.log.stream.arns: {enabled: false}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"
#include "tdata/tcommon/resource.h"

namespace quarnel::resourcedetectionprocessor::ecs {

using internal::ResourceAttributeConfig;

// One entry per attribute, in key order.
struct ResourceAttributesConfig {
  ResourceAttributeConfig aws_ecs_cluster_arn;
  ResourceAttributeConfig aws_ecs_launchtype;
  ResourceAttributeConfig aws_ecs_task_arn;
  ResourceAttributeConfig aws_ecs_task_family;
  ResourceAttributeConfig aws_ecs_task_id;
  ResourceAttributeConfig aws_ecs_task_revision;
  ResourceAttributeConfig aws_log_group_arns;
  ResourceAttributeConfig aws_log_group_names;
  ResourceAttributeConfig aws_log_stream_arns;
  ResourceAttributeConfig aws_log_stream_names;
  ResourceAttributeConfig cloud_account_id;
  ResourceAttributeConfig cloud_availability_zone;
  ResourceAttributeConfig cloud_platform;
  ResourceAttributeConfig cloud_provider;
  ResourceAttributeConfig cloud_region;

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
  using Texts = std::vector<std::string>;
  explicit ResourceBuilder(const ResourceAttributesConfig& cfg) : config_(cfg), res_(tcommon::NewResource()) {}
  void SetAwsEcsClusterArn(std::string_view v) { Str(config_.aws_ecs_cluster_arn, "aws.ecs.cluster.arn", v); }
  void SetAwsEcsLaunchtype(std::string_view v) { Str(config_.aws_ecs_launchtype, "aws.ecs.launchtype", v); }
  void SetAwsEcsTaskArn(std::string_view v) { Str(config_.aws_ecs_task_arn, "aws.ecs.task.arn", v); }
  void SetAwsEcsTaskFamily(std::string_view v) { Str(config_.aws_ecs_task_family, "aws.ecs.task.family", v); }
  void SetAwsEcsTaskID(std::string_view v) { Str(config_.aws_ecs_task_id, "aws.ecs.task.id", v); }
  void SetAwsEcsTaskRevision(std::string_view v) { Str(config_.aws_ecs_task_revision, "aws.ecs.task.revision", v); }
  void SetAwsLogGroupArns(const Texts& v) { List(config_.aws_log_group_arns, "aws.log.group.arns", v); }
  void SetAwsLogGroupNames(const Texts& v) { List(config_.aws_log_group_names, "aws.log.group.names", v); }
  void SetAwsLogStreamArns(const Texts& v) { List(config_.aws_log_stream_arns, "aws.log.stream.arns", v); }
  void SetAwsLogStreamNames(const Texts& v) { List(config_.aws_log_stream_names, "aws.log.stream.names", v); }
  void SetCloudAccountID(std::string_view v) { Str(config_.cloud_account_id, "cloud.account.id", v); }
  void SetCloudAvailabilityZone(std::string_view v) {
    Str(config_.cloud_availability_zone, "cloud.availability_zone", v);
  }
  void SetCloudPlatform(std::string_view v) { Str(config_.cloud_platform, "cloud.platform", v); }
  void SetCloudProvider(std::string_view v) { Str(config_.cloud_provider, "cloud.provider", v); }
  void SetCloudRegion(std::string_view v) { Str(config_.cloud_region, "cloud.region", v); }
  tdata::Owned<tcommon::Resource> Emit();

 private:
  void Str(const ResourceAttributeConfig& c, std::string_view key, std::string_view v) {
    if (c.enabled) res_->Attributes().PutStr(key, v);
  }
  void List(const ResourceAttributeConfig& c, std::string_view key, const Texts& v);

  ResourceAttributesConfig config_;
  tdata::Owned<tcommon::Resource> res_;
};

}  // namespace quarnel::resourcedetectionprocessor::ecs
