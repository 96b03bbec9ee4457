/*
 * Builds the VPC detector out of the SDK bridge's parts and has no detection code of its own.
 * NewDetector takes the section and a default HTTP client; NewDetectorWithSource puts the
 * section's address into the source, creates the SDK detector and wraps it with an attribute
 * filter and the texts for its failures.
 */
#include "processor/resourcedetectionprocessor/internal/ibmcloudvpc/ibmcloudvpc.h"

#include "internal/metadataproviders/metadatahttp/get.h"
#include "processor/resourcedetectionprocessor/internal/ibmcloudvpc/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::ibmcloudvpc {

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("protocol", &Config::protocol).Doc("Protocol of the metadata service: http or https."),
          cfgmap::Field("host", &Config::host).Doc("Host of the metadata service."),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)
              .Doc("Which of the detector's resource attributes are set.")};
}

Result<std::shared_ptr<internal::Detector>> NewDetectorWithSource(Logger logger, const Config& cfg,
                                                                  bool fail_on_missing_metadata,
                                                                  sdkplatforms::Source src) {
  // src is this function's own copy, and the section wins over a scheme or host the caller had set
  // in it; the client is left as given.
  src.scheme = cfg.protocol;
  src.host = cfg.host;
  Result<std::unique_ptr<sdkbridge::SdkDetector>> sdk = sdkplatforms::NewIBMCloudVPCResourceDetector(src);
  if (!sdk.ok()) return sdk.error();
  // The filter runs on the resource that was detected, so a disabled attribute is removed
  // afterwards instead of not being asked for. It holds its own copy of the switches, because cfg
  // is a reference that may be gone when a detection runs.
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
  Config c = internal::SectionOrDefaults<Config>(cfg);
  Result<std::shared_ptr<confighttp::Client>> http = metadataproviders::metadatahttp::NewDefaultClient(set.telemetry);
  if (!http.ok()) return http.error();
  // Only the client is filled in here; scheme and host follow from c in the call.
  return NewDetectorWithSource(set.telemetry.logger, c, fail_on_missing_metadata, {.client = std::move(*http)});
}

}  // namespace quarnel::resourcedetectionprocessor::ibmcloudvpc
