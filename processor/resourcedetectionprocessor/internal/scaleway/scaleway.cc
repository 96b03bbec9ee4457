/*
 * Turns Scaleway instance metadata into resource attributes. NewDetector reads the section or its
 * defaults, builds an HTTP client and a metadata client over the endpoints, and ends in
 * NewDetectorWithClient, which also accepts a ready-made client. Detect fetches the metadata, then
 * fills the builder and emits the result.
 */
#include "processor/resourcedetectionprocessor/internal/scaleway/scaleway.h"

#include "internal/metadataproviders/metadatahttp/get.h"
#include "processor/resourcedetectionprocessor/internal/providerdetector.h"

namespace quarnel::resourcedetectionprocessor::scaleway {

namespace {

namespace mp = metadataproviders::scaleway;

class Detector final : public internal::BuilderDetector<ResourceBuilder, ResourceAttributesConfig, mp::Client> {
 public:
  using BuilderDetector::BuilderDetector;

  Result<internal::Detected> Detect(const Context& ctx) override {
    Result<std::optional<mp::Metadata>> md = provider_->GetMetadataWithContext(ctx);
    // A successful answer may still hold no document, so that case gets an error text of its own;
    // md.error() is read only when the request failed.
    if (!md.ok() || !md->has_value()) {
      return Miss("Scaleway detector: not running on Scaleway or metadata unavailable",
                  md.ok() ? Error::New("scaleway metadata unavailable: scaleway metadata is nil")
                          : Errorf("scaleway metadata unavailable: {}", md.error()));
    }
    const mp::Metadata& m = **md;
    // Taken after the fetch, so a slow request doesn't hold it. The builder is shared between
    // detections, so setting and emitting stay under one lock.
    std::lock_guard<std::mutex> lock(mu_);
    rb_.SetCloudAccountID(m.organization);
    rb_.SetCloudAvailabilityZone(m.zone_id);
    rb_.SetCloudProvider("scaleway_cloud");
    rb_.SetCloudPlatform("scaleway_cloud_compute");
    // Cuts at the last dash: "nl-ams-1" gives "nl-ams". Without a dash, or with the only one in
    // front as in "-x", no region is set.
    if (const size_t dash = m.zone_id.rfind('-'); dash != std::string::npos && dash >= 1) {
      rb_.SetCloudRegion(std::string_view(m.zone_id).substr(0, dash));
    }
    rb_.SetHostID(m.id);
    rb_.SetHostImageID(m.image.id);
    rb_.SetHostImageName(m.image.name);
    rb_.SetHostName(m.name);
    rb_.SetHostType(m.commercial_type);
    return Emit(kSchemaURL);
  }
};

}  // namespace

std::shared_ptr<internal::Detector> NewDetectorWithClient(Logger logger, const Config& cfg,
                                                          std::shared_ptr<mp::Client> client,
                                                          bool fail_on_missing_metadata) {
  return std::make_shared<Detector>(std::move(logger), cfg.resource_attributes, fail_on_missing_metadata,
                                    std::move(client));
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  Config c = internal::SectionOrDefaults<Config>(cfg);
  // Made once at creation, so Detect doesn't depend on the context's client, which refreshes lack.
  Result<std::shared_ptr<confighttp::Client>> http = metadataproviders::metadatahttp::NewDefaultClient(set.telemetry);
  if (!http.ok()) return http.error();
  return NewDetectorWithClient(set.telemetry.logger, c, mp::NewClient(c.endpoints, std::move(*http)),
                               fail_on_missing_metadata);
}

}  // namespace quarnel::resourcedetectionprocessor::scaleway
