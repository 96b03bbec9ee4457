/*
 * Turns one read of the classic infrastructure metadata into resource attributes. The section's
 * endpoint goes into a provider over a default HTTP client, and the detector holds that provider
 * next to the attribute switches. Each detection asks the provider again and then either fills the
 * builder rb_ or reports a miss. The builder is kept between detections, so mu_ guards it.
 */
#include "processor/resourcedetectionprocessor/internal/ibmcloudclassic/ibmcloudclassic.h"

#include "internal/metadataproviders/ibmcloudclassic/metadata.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "processor/resourcedetectionprocessor/internal/ibmcloudclassic/resource_attributes.inc"  // generated definitions
#include "processor/resourcedetectionprocessor/internal/providerdetector.h"

namespace quarnel::resourcedetectionprocessor::ibmcloudclassic {

namespace {

namespace mp = metadataproviders::ibmcloudclassic;

class Detector final : public internal::BuilderDetector<ResourceBuilder, ResourceAttributesConfig, mp::Provider> {
 public:
  using BuilderDetector::BuilderDetector;

  Result<internal::Detected> Detect(const Context& ctx) override {
    // The metadata arrives as one result: if a single text such as the hostname can't be read, the
    // whole detection is a miss and no partial resource is emitted.
    Result<mp::InstanceMetadata> md = provider_->GetInstanceMetadata(ctx);
    if (!md.ok()) {
      return Miss("IBM Cloud Classic metadata not available",
                  Errorf("ibmcloud classic metadata unavailable: {}", md.error()));
    }
    // Taken only after the provider has answered, so a slow metadata service doesn't hold the
    // lock. It must cover the setters and Emit together, or two detections at once could mix their
    // values in rb_.
    std::lock_guard<std::mutex> lock(mu_);
    rb_.SetCloudProvider("ibm_cloud");
    rb_.SetCloudPlatform("ibm_cloud.classic");
    rb_.SetCloudAccountID(md->account_id);
    rb_.SetCloudAvailabilityZone(md->datacenter);
    rb_.SetCloudResourceID(md->global_identifier);
    rb_.SetHostID(md->id);
    rb_.SetHostName(md->hostname);
    return Emit(kSchemaURL);
  }
};

}  // namespace

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("endpoint", &Config::endpoint)
              .Doc("URL of the metadata service; empty takes the provider's well-known address."),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)
              .Doc("Which of the detector's resource attributes are set.")};
}

std::shared_ptr<internal::Detector> NewDetectorWithProvider(Logger logger, const Config& cfg,
                                                            std::unique_ptr<mp::Provider> p,
                                                            bool fail_on_missing_metadata) {
  // Only the attribute switches are taken from cfg; its endpoint plays no part here, since p
  // already has its address.
  return std::make_shared<Detector>(std::move(logger), cfg.resource_attributes, fail_on_missing_metadata, std::move(p));
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  Config c = internal::SectionOrDefaults<Config>(cfg);
  Result<std::shared_ptr<confighttp::Client>> http = metadataproviders::metadatahttp::NewDefaultClient(set.telemetry);
  if (!http.ok()) return http.error();
  return NewDetectorWithProvider(set.telemetry.logger, c, mp::NewProvider(c.endpoint, std::move(*http)),
                                 fail_on_missing_metadata);
}

}  // namespace quarnel::resourcedetectionprocessor::ibmcloudclassic
