// The `gcp` section and its resource attributes.
//
//   gcp:
//     labels: ["^env$"]            # instance labels reported (Compute Engine)
//     metadata_endpoint: http://169.254.169.254
//     compute_endpoint: https://compute.googleapis.com/compute/v1
//     resource_attributes:
//       gcp.gce.instance.name: {enabled: true}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"
#include "tdata/tcommon/resource.h"

namespace quarnel::resourcedetectionprocessor::gcp {

using internal::ResourceAttributeConfig;

// One entry per attribute, in key order.
struct ResourceAttributesConfig {
  ResourceAttributeConfig cloud_account_id;
  ResourceAttributeConfig cloud_availability_zone;
  ResourceAttributeConfig cloud_platform;
  ResourceAttributeConfig cloud_provider;
  ResourceAttributeConfig cloud_region;
  ResourceAttributeConfig faas_instance;
  ResourceAttributeConfig faas_name;
  ResourceAttributeConfig faas_version;
  ResourceAttributeConfig gcp_cloud_run_job_execution;
  ResourceAttributeConfig gcp_cloud_run_job_task_index;
  ResourceAttributeConfig gcp_gce_instance_hostname;
  ResourceAttributeConfig gcp_gce_instance_name;
  ResourceAttributeConfig gcp_gce_instance_group_manager_name;
  ResourceAttributeConfig gcp_gce_instance_group_manager_region;
  ResourceAttributeConfig gcp_gce_instance_group_manager_zone;
  ResourceAttributeConfig host_id;
  ResourceAttributeConfig host_name;
  ResourceAttributeConfig host_type;
  ResourceAttributeConfig k8s_cluster_name;

  static cfgmap::FieldList<ResourceAttributesConfig> Fields();
};

// Every attribute on but gcp.gce.instance.hostname and gcp.gce.instance.name.
ResourceAttributesConfig DefaultResourceAttributesConfig();

struct Config {
  std::vector<std::string> labels;
  std::string metadata_endpoint = "http://169.254.169.254";
  std::string compute_endpoint = "https://compute.googleapis.com/compute/v1";
  ResourceAttributesConfig resource_attributes = DefaultResourceAttributesConfig();

  static cfgmap::FieldList<Config> Fields();
};

Config CreateDefaultConfig();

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
  void SetFaaSInstance(std::string_view v) { Str(config_.faas_instance, "faas.instance", v); }
  void SetFaaSName(std::string_view v) { Str(config_.faas_name, "faas.name", v); }
  void SetFaaSVersion(std::string_view v) { Str(config_.faas_version, "faas.version", v); }
  void SetGCPCloudRunJobExecution(std::string_view v) {
    Str(config_.gcp_cloud_run_job_execution, "gcp.cloud_run.job.execution", v);
  }
  void SetGCPCloudRunJobTaskIndex(std::string_view v) {
    Str(config_.gcp_cloud_run_job_task_index, "gcp.cloud_run.job.task_index", v);
  }
  void SetGCPGCEInstanceHostname(std::string_view v) {
    Str(config_.gcp_gce_instance_hostname, "gcp.gce.instance.hostname", v);
  }
  void SetGCPGCEInstanceName(std::string_view v) { Str(config_.gcp_gce_instance_name, "gcp.gce.instance.name", v); }
  void SetGCPGCEInstanceGroupManagerName(std::string_view v) {
    Str(config_.gcp_gce_instance_group_manager_name, "gcp.gce.instance_group_manager.name", v);
  }
  void SetGCPGCEInstanceGroupManagerRegion(std::string_view v) {
    Str(config_.gcp_gce_instance_group_manager_region, "gcp.gce.instance_group_manager.region", v);
  }
  void SetGCPGCEInstanceGroupManagerZone(std::string_view v) {
    Str(config_.gcp_gce_instance_group_manager_zone, "gcp.gce.instance_group_manager.zone", v);
  }
  void SetHostID(std::string_view v) { Str(config_.host_id, "host.id", v); }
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

}  // namespace quarnel::resourcedetectionprocessor::gcp
