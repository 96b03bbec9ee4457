#include "processor/resourcedetectionprocessor/internal/azure/functions/functions.h"

namespace quarnel::resourcedetectionprocessor::functions {

cfgmap::FieldList<ResourceAttributesConfig> ResourceAttributesConfig::Fields() {
  using R = ResourceAttributesConfig;
  return {cfgmap::Field("azure.resource_group.name", &R::azure_resource_group_name),
          cfgmap::Field("cloud.account.id", &R::cloud_account_id),
          cfgmap::Field("cloud.platform", &R::cloud_platform),
          cfgmap::Field("cloud.provider", &R::cloud_provider),
          cfgmap::Field("cloud.region", &R::cloud_region),
          cfgmap::Field("cloud.resource_id", &R::cloud_resource_id),
          cfgmap::Field("deployment.environment.name", &R::deployment_environment_name),
          cfgmap::Field("faas.instance", &R::faas_instance),
          cfgmap::Field("service.name", &R::service_name)};
}

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("resource_attributes", &Config::resource_attributes)};
}

std::shared_ptr<internal::Detector> NewDetectorWithEnv(Logger logger, const Config& cfg, bool fail_on_missing_metadata,
                                                       LookupEnv env) {
  return azureplatforms::NewBridgedDetector(
      std::move(logger), azureplatforms::NewFunctionsResourceDetector(std::move(env)),
      [ra = cfg.resource_attributes](tcommon::Resource res) { sdkbridge::RemoveDisabledAttributes(res, &ra); },
      fail_on_missing_metadata, "Azure Functions detector: not running on Azure Functions",
      "azure functions metadata unavailable");
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  Config c;
  if (const Config* given = std::any_cast<Config>(&cfg); given != nullptr) c = *given;
  return NewDetectorWithEnv(set.telemetry.logger, c, fail_on_missing_metadata, ProcessEnv);
}

}  // namespace quarnel::resourcedetectionprocessor::functions
