#include "processor/resourcedetectionprocessor/internal/digitalocean/digitalocean.h"

#include <mutex>

#include "internal/metadataproviders/metadatahttp/get.h"

namespace quarnel::resourcedetectionprocessor::digitalocean {

namespace {

namespace mp = metadataproviders::digitalocean;

class Detector final : public internal::Detector {
 public:
  Detector(std::shared_ptr<mp::Client> client, Logger logger, const Config& cfg, bool fail)
      : client_(std::move(client)), logger_(std::move(logger)), rb_(cfg.resource_attributes), fail_(fail) {}

  Result<internal::Detected> Detect(const Context& ctx) override {
    Result<std::optional<mp::Metadata>> md = client_->GetMetadata(ctx);
    if (!md.ok() || !md->has_value()) {
      constexpr std::string_view kMiss = "DigitalOcean detector: not running on DigitalOcean or metadata unavailable";
      if (!md.ok()) {
        logger_.Debug(kMiss, {ErrorField(md.error())});
      } else {
        logger_.Debug(kMiss);
      }
      if (!fail_) return internal::Detected{};
      if (!md.ok()) return Errorf("digitalocean metadata unavailable: {}", md.error());
      return Error::New("digitalocean metadata unavailable: digitalocean metadata is nil");
    }
    const mp::Metadata& m = **md;
    std::lock_guard<std::mutex> lock(mu_);
    rb_.SetCloudProvider("digitalocean");
    rb_.SetHostID(std::to_string(m.droplet_id));
    rb_.SetHostName(m.hostname);
    rb_.SetCloudRegion(m.region);
    internal::Detected out;
    out.resource = rb_.Emit();
    out.schema_url = std::string(kSchemaURL);
    return out;
  }

 private:
  std::shared_ptr<mp::Client> client_;
  Logger logger_;
  std::mutex mu_;  // the builder is filled by one detection at a time
  ResourceBuilder rb_;
  bool fail_;
};

}  // namespace

std::shared_ptr<internal::Detector> NewDetectorWithClient(Logger logger, const Config& cfg,
                                                          std::shared_ptr<mp::Client> client,
                                                          bool fail_on_missing_metadata) {
  return std::make_shared<Detector>(std::move(client), std::move(logger), cfg, fail_on_missing_metadata);
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  Config c;
  if (const Config* given = std::any_cast<Config>(&cfg); given != nullptr) c = *given;
  Result<std::shared_ptr<confighttp::Client>> http = metadataproviders::metadatahttp::NewDefaultClient(set.telemetry);
  if (!http.ok()) return http.error();
  return NewDetectorWithClient(set.telemetry.logger, c, mp::NewClient(c.endpoint, std::move(*http)),
                               fail_on_missing_metadata);
}

}  // namespace quarnel::resourcedetectionprocessor::digitalocean
