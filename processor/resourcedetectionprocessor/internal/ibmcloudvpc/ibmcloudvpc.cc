#include "processor/resourcedetectionprocessor/internal/ibmcloudvpc/ibmcloudvpc.h"

#include "internal/metadataproviders/metadatahttp/get.h"

namespace quarnel::resourcedetectionprocessor::ibmcloudvpc {

cfgmap::FieldList<ResourceAttributesConfig> ResourceAttributesConfig::Fields() {
  using R = ResourceAttributesConfig;
  return {cfgmap::Field("cloud.account.id", &R::cloud_account_id),
          cfgmap::Field("cloud.availability_zone", &R::cloud_availability_zone),
          cfgmap::Field("cloud.platform", &R::cloud_platform),
          cfgmap::Field("cloud.provider", &R::cloud_provider),
          cfgmap::Field("cloud.region", &R::cloud_region),
          cfgmap::Field("cloud.resource_id", &R::cloud_resource_id),
          cfgmap::Field("host.id", &R::host_id),
          cfgmap::Field("host.image.id", &R::host_image_id),
          cfgmap::Field("host.image.name", &R::host_image_name),
          cfgmap::Field("host.name", &R::host_name),
          cfgmap::Field("host.type", &R::host_type)};
}

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("protocol", &Config::protocol), cfgmap::Field("host", &Config::host),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)};
}

Result<std::shared_ptr<internal::Detector>> NewDetectorWithSource(Logger logger, const Config& cfg,
                                                                  bool fail_on_missing_metadata,
                                                                  sdkplatforms::Source src) {
  src.scheme = cfg.protocol;
  src.host = cfg.host;
  Result<std::unique_ptr<sdkbridge::SdkDetector>> sdk = sdkplatforms::NewIBMCloudVPCResourceDetector(src);
  if (!sdk.ok()) return sdk.error();
  return sdkplatforms::NewWrappedDetector(
      std::move(logger), std::move(*sdk),
      [ra = cfg.resource_attributes](tcommon::Resource res) { sdkbridge::RemoveDisabledAttributes(res, &ra); },
      fail_on_missing_metadata,
      {.error_log = "IBM Cloud VPC metadata not available",
       .absence_log = "IBM Cloud VPC detector: metadata unavailable or not running on a VPC instance",
       .absence_error = "ibmcloud vpc metadata unavailable",
       .on_error = sdkplatforms::OnError::kUnderFlag,
       .wrap_prefix = "ibmcloud vpc metadata unavailable: "});
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  Config c;
  if (const Config* given = std::any_cast<Config>(&cfg); given != nullptr) c = *given;
  Result<std::shared_ptr<confighttp::Client>> http = metadataproviders::metadatahttp::NewDefaultClient(set.telemetry);
  if (!http.ok()) return http.error();
  return NewDetectorWithSource(set.telemetry.logger, c, fail_on_missing_metadata, {.client = std::move(*http)});
}

}  // namespace quarnel::resourcedetectionprocessor::ibmcloudvpc
