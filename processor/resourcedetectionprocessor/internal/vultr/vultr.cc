/*
 * Builds the Vultr detector in two layers: an SDK-kind detector that reads the metadata, and a
 * wrapper that adds the flag, the log texts and the attribute switches. NewDetector picks the
 * section or the defaults, makes an HTTP client and hands both to NewDetectorWithSource, which can
 * also be called with another client. Errors in making the client or the SDK detector are returned
 * at once, before the wrapper is built.
 */
#include "processor/resourcedetectionprocessor/internal/vultr/vultr.h"

#include "internal/metadataproviders/metadatahttp/get.h"
#include "processor/resourcedetectionprocessor/internal/vultr/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::vultr {

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("endpoint", &Config::endpoint)
              .Doc("URL of the metadata service; empty takes the provider's well-known address."),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)
              .Doc("Which of the detector's resource attributes are set."),
          cfgmap::Field("fail_on_missing_metadata", &Config::fail_on_missing_metadata)
              .Doc("Fail the processor's start when the metadata cannot be read, instead of going on without it.")};
}

Result<std::shared_ptr<internal::Detector>> NewDetectorWithSource(Logger logger, const Config& cfg,
                                                                  bool fail_on_missing_metadata,
                                                                  sdkplatforms::Source src) {
  // src is taken by value, so this changes the local copy and not the caller's; the section's
  // endpoint wins over whatever base src held.
  src.base = cfg.endpoint;
  Result<std::unique_ptr<sdkbridge::SdkDetector>> sdk = sdkplatforms::NewVultrResourceDetector(src);
  if (!sdk.ok()) return sdk.error();
  // The switches are captured by copy because the callback can run when cfg is gone: NewDetector
  // passes a local. Disabled attributes are removed from the finished resource, not skipped while
  // reading. Either flag is enough to turn a miss into an error.
  return sdkplatforms::NewWrappedDetector(
      std::move(logger), std::move(*sdk),
      [ra = cfg.resource_attributes](tcommon::Resource res) { sdkbridge::RemoveDisabledAttributes(res, &ra); },
      fail_on_missing_metadata || cfg.fail_on_missing_metadata,
      {.error_log = "Vultr metadata unavailable",
       .absence_log = "Vultr detector: metadata unavailable or not running on a Vultr instance",
       .absence_error = "vultr metadata unavailable",
       .on_error = sdkplatforms::OnError::kUnderFlag,
       .wrap_prefix = ""});
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  Config c = internal::SectionOrDefaults<Config>(cfg);
  Result<std::shared_ptr<confighttp::Client>> http = metadataproviders::metadatahttp::NewDefaultClient(set.telemetry);
  if (!http.ok()) return http.error();
  return NewDetectorWithSource(set.telemetry.logger, c, fail_on_missing_metadata, {.client = std::move(*http)});
}

}  // namespace quarnel::resourcedetectionprocessor::vultr
