/*
 * Turns one reply of the Akamai metadata service into resource attributes. NewDetector builds the
 * HTTP client from the section and passes it on to NewDetectorWithClient, which tests call with a
 * client of their own. Detect asks for the instance first and fills the builder after that.
 */
#include "processor/resourcedetectionprocessor/internal/akamai/akamai.h"

#include "internal/metadataproviders/metadatahttp/get.h"
#include "processor/resourcedetectionprocessor/internal/providerdetector.h"

namespace quarnel::resourcedetectionprocessor::akamai {

namespace {

namespace mp = metadataproviders::akamai;

class Detector final : public internal::BuilderDetector<ResourceBuilder, ResourceAttributesConfig, mp::Client> {
 public:
  using BuilderDetector::BuilderDetector;

  Result<internal::Detected> Detect(const Context& ctx) override {
    Result<mp::Instance> inst = provider_->GetInstance(ctx);
    // A failed request ends here, before the builder is touched, so a miss reports no attributes,
    // not even cloud.provider.
    if (!inst.ok()) {
      return Miss("Akamai detector: not running on Akamai or metadata unavailable",
                  Errorf("akamai metadata unavailable: {}", inst.error()));
    }
    // Taken after the request, so a slow service does not hold the lock. It covers the setters and
    // Emit together, so two detections cannot mix their values in rb_.
    std::lock_guard<std::mutex> lock(mu_);
    rb_.SetCloudAccountID(inst->account_euuid);
    rb_.SetCloudProvider("akamai_cloud");
    rb_.SetCloudPlatform("akamai_cloud.compute");
    rb_.SetCloudRegion(inst->region);
    // The service sends the id as a number, while host.id is text: 7 becomes "7".
    rb_.SetHostID(std::to_string(inst->id));
    rb_.SetHostImageID(inst->image.id);
    rb_.SetHostImageName(inst->image.label);
    rb_.SetHostName(inst->label);
    rb_.SetHostType(inst->type);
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
  Result<std::shared_ptr<confighttp::Client>> http = metadataproviders::metadatahttp::NewDefaultClient(set.telemetry);
  // Only the HTTP client setup can fail here; the metadata service is first asked in Detect.
  if (!http.ok()) return http.error();
  return NewDetectorWithClient(set.telemetry.logger, c, mp::NewClient(c.endpoint, std::move(*http)),
                               fail_on_missing_metadata);
}

}  // namespace quarnel::resourcedetectionprocessor::akamai
