#include "processor/resourcedetectionprocessor/internal/ecs/config.h"

namespace quarnel::resourcedetectionprocessor::ecs {

cfgmap::FieldList<ResourceAttributesConfig> ResourceAttributesConfig::Fields() {
  using cfgmap::Field;
  using R = ResourceAttributesConfig;
  return {Field("aws.ecs.cluster.arn", &R::aws_ecs_cluster_arn),
          Field("aws.ecs.launchtype", &R::aws_ecs_launchtype),
          Field("aws.ecs.task.arn", &R::aws_ecs_task_arn),
          Field("aws.ecs.task.family", &R::aws_ecs_task_family),
          Field("aws.ecs.task.id", &R::aws_ecs_task_id),
          Field("aws.ecs.task.revision", &R::aws_ecs_task_revision),
          Field("aws.log.group.arns", &R::aws_log_group_arns),
          Field("aws.log.group.names", &R::aws_log_group_names),
          Field("aws.log.stream.arns", &R::aws_log_stream_arns),
          Field("aws.log.stream.names", &R::aws_log_stream_names),
          Field("cloud.account.id", &R::cloud_account_id),
          Field("cloud.availability_zone", &R::cloud_availability_zone),
          Field("cloud.platform", &R::cloud_platform),
          Field("cloud.provider", &R::cloud_provider),
          Field("cloud.region", &R::cloud_region)};
}

ResourceAttributesConfig DefaultResourceAttributesConfig() {
  ResourceAttributesConfig c;
  for (ResourceAttributeConfig* a :
       {&c.aws_ecs_cluster_arn, &c.aws_ecs_launchtype, &c.aws_ecs_task_arn, &c.aws_ecs_task_family, &c.aws_ecs_task_id,
        &c.aws_ecs_task_revision, &c.aws_log_group_arns, &c.aws_log_group_names, &c.aws_log_stream_arns,
        &c.aws_log_stream_names, &c.cloud_account_id, &c.cloud_availability_zone, &c.cloud_platform, &c.cloud_provider,
        &c.cloud_region}) {
    a->enabled = true;
  }
  return c;
}

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("resource_attributes", &Config::resource_attributes)};
}

void ResourceBuilder::List(const ResourceAttributeConfig& c, std::string_view key, const Texts& v) {
  if (!c.enabled) return;
  tcommon::Slice s = res_->Attributes().PutEmptySlice(key);
  for (const std::string& t : v) s.AppendEmpty().SetStr(t);
}

tdata::Owned<tcommon::Resource> ResourceBuilder::Emit() {
  tdata::Owned<tcommon::Resource> out = res_;
  res_ = tcommon::NewResource();
  return out;
}

}  // namespace quarnel::resourcedetectionprocessor::ecs
