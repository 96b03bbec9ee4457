#include "processor/resourcedetectionprocessor/internal/akamai/akamai.h"

#include <mutex>

#include "internal/metadataproviders/metadatahttp/get.h"

namespace quarnel::resourcedetectionprocessor::akamai {

namespace {

namespace mp = metadataproviders::akamai;

class Detector final : public internal::Detector {
 public:
  Detector(std::shared_ptr<mp::Client> client, Logger logger, const Config& cfg, bool fail)
      : client_(std::move(client)), logger_(std::move(logger)), rb_(cfg.resource_attributes), fail_(fail) {}

  Result<internal::Detected> Detect(const Context& ctx) override {
    Result<mp::Instance> inst = client_->GetInstance(ctx);
    if (!inst.ok()) {
      logger_.Debug("Akamai detector: not running on Akamai or metadata unavailable", {ErrorField(inst.error())});
      if (fail_) return Errorf("akamai metadata unavailable: {}", inst.error());
      return internal::Detected{};
    }
    std::lock_guard<std::mutex> lock(mu_);
    rb_.SetCloudAccountID(inst->account_euuid);
    rb_.SetCloudProvider("akamai_cloud");
    rb_.SetCloudPlatform("akamai_cloud.compute");
    rb_.SetCloudRegion(inst->region);
    rb_.SetHostID(std::to_string(inst->id));
    rb_.SetHostImageID(inst->image.id);
    rb_.SetHostImageName(inst->image.label);
    rb_.SetHostName(inst->label);
    rb_.SetHostType(inst->type);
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

}  // namespace quarnel::resourcedetectionprocessor::akamai
