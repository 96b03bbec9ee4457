#include "processor/resourcedetectionprocessor/internal/gcp/config.h"

namespace quarnel::resourcedetectionprocessor::gcp {

cfgmap::FieldList<ResourceAttributesConfig> ResourceAttributesConfig::Fields() {
  using cfgmap::Field;
  using R = ResourceAttributesConfig;
  return {Field("cloud.account.id", &R::cloud_account_id),
          Field("cloud.availability_zone", &R::cloud_availability_zone),
          Field("cloud.platform", &R::cloud_platform),
          Field("cloud.provider", &R::cloud_provider),
          Field("cloud.region", &R::cloud_region),
          Field("faas.instance", &R::faas_instance),
          Field("faas.name", &R::faas_name),
          Field("faas.version", &R::faas_version),
          Field("gcp.cloud_run.job.execution", &R::gcp_cloud_run_job_execution),
          Field("gcp.cloud_run.job.task_index", &R::gcp_cloud_run_job_task_index),
          Field("gcp.gce.instance.hostname", &R::gcp_gce_instance_hostname),
          Field("gcp.gce.instance.name", &R::gcp_gce_instance_name),
          Field("gcp.gce.instance_group_manager.name", &R::gcp_gce_instance_group_manager_name),
          Field("gcp.gce.instance_group_manager.region", &R::gcp_gce_instance_group_manager_region),
          Field("gcp.gce.instance_group_manager.zone", &R::gcp_gce_instance_group_manager_zone),
          Field("host.id", &R::host_id),
          Field("host.name", &R::host_name),
          Field("host.type", &R::host_type),
          Field("k8s.cluster.name", &R::k8s_cluster_name)};
}

ResourceAttributesConfig DefaultResourceAttributesConfig() {
  ResourceAttributesConfig c;
  for (ResourceAttributeConfig* a :
       {&c.cloud_account_id, &c.cloud_availability_zone, &c.cloud_platform, &c.cloud_provider, &c.cloud_region,
        &c.faas_instance, &c.faas_name, &c.faas_version, &c.gcp_cloud_run_job_execution,
        &c.gcp_cloud_run_job_task_index, &c.gcp_gce_instance_group_manager_name,
        &c.gcp_gce_instance_group_manager_region, &c.gcp_gce_instance_group_manager_zone, &c.host_id, &c.host_name,
        &c.host_type, &c.k8s_cluster_name})
    a->enabled = true;
  return c;
}

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("labels", &Config::labels), cfgmap::Field("metadata_endpoint", &Config::metadata_endpoint),
          cfgmap::Field("compute_endpoint", &Config::compute_endpoint),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)};
}

Config CreateDefaultConfig() { return Config{}; }

tdata::Owned<tcommon::Resource> ResourceBuilder::Emit() {
  tdata::Owned<tcommon::Resource> out = res_;
  res_ = tcommon::NewResource();
  return out;
}

}  // namespace quarnel::resourcedetectionprocessor::gcp
