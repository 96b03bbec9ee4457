/*
 * Turns one metadata request into a droplet's resource attributes. NewDetector builds the HTTP
 * client from the telemetry settings and the configured endpoint, then hands over to
 * NewDetectorWithClient, which also accepts a client made elsewhere. Detect asks that client and
 * either reports a miss or fills the builder under its mutex and emits the result.
 */
#include "processor/resourcedetectionprocessor/internal/digitalocean/digitalocean.h"

#include "internal/metadataproviders/metadatahttp/get.h"
#include "processor/resourcedetectionprocessor/internal/providerdetector.h"

namespace quarnel::resourcedetectionprocessor::digitalocean {

namespace {

namespace mp = metadataproviders::digitalocean;

class Detector final : public internal::BuilderDetector<ResourceBuilder, ResourceAttributesConfig, mp::Client> {
 public:
  using BuilderDetector::BuilderDetector;

  Result<internal::Detected> Detect(const Context& ctx) override {
    Result<std::optional<mp::Metadata>> md = provider_->GetMetadata(ctx);
    // Two outcomes count as a miss: a failed request, and a successful one with no document, as
    // when the service answers JSON null. The second has no error to wrap, so it gets a fixed
    // text.
    if (!md.ok() || !md->has_value()) {
      return Miss("DigitalOcean detector: not running on DigitalOcean or metadata unavailable",
                  md.ok() ? Error::New("digitalocean metadata unavailable: digitalocean metadata is nil")
                          : Errorf("digitalocean metadata unavailable: {}", md.error()));
    }
    const mp::Metadata& m = **md;
    // Taken after the request, so a slow service does not hold mu_ while other calls wait to use
    // the shared builder.
    std::lock_guard<std::mutex> lock(mu_);
    rb_.SetCloudProvider("digitalocean");
    rb_.SetHostID(std::to_string(m.droplet_id));
    rb_.SetHostName(m.hostname);
    rb_.SetCloudRegion(m.region);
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
  // Failing to build the HTTP client is an error whatever fail_on_missing_metadata says; the flag
  // matters from Detect on.
  if (!http.ok()) return http.error();
  return NewDetectorWithClient(set.telemetry.logger, c, mp::NewClient(c.endpoint, std::move(*http)),
                               fail_on_missing_metadata);
}

}  // namespace quarnel::resourcedetectionprocessor::digitalocean
