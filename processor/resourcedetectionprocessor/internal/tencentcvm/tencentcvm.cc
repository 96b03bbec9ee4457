#include "processor/resourcedetectionprocessor/internal/tencentcvm/tencentcvm.h"

#include "internal/metadataproviders/metadatahttp/get.h"
#include "internal/metadataproviders/tencentcvm/metadata.h"
#include "processor/resourcedetectionprocessor/internal/providerdetector.h"

namespace quarnel::resourcedetectionprocessor::tencentcvm {

namespace {

namespace mp = metadataproviders::tencentcvm;

class Detector final : public internal::BuilderDetector<ResourceBuilder, ResourceAttributesConfig, mp::Provider> {
 public:
  using BuilderDetector::BuilderDetector;

  Result<internal::Detected> Detect(const Context& ctx) override {
    Result<mp::Metadata> md = provider_->GetMetadata(ctx);
    if (!md.ok()) return Miss("Tencent Cloud CVM metadata unavailable", md.error());
    std::lock_guard<std::mutex> lock(mu_);
    rb_.SetCloudProvider("tencent_cloud");
    rb_.SetCloudPlatform("tencent_cloud_cvm");
    rb_.SetCloudAccountID(md->app_id);
    rb_.SetCloudRegion(md->region_id);
    rb_.SetCloudAvailabilityZone(md->zone_id);
    rb_.SetHostID(md->instance_id);
    rb_.SetHostName(md->instance_name);
    rb_.SetHostImageID(md->image_id);
    rb_.SetHostType(md->instance_type);
    return Emit(kSchemaURL);
  }
};

}  // namespace

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("endpoint", &Config::endpoint)
              .Doc("URL of the metadata service; empty takes the provider's well-known address."),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)
              .Doc("Which of the detector's resource attributes are set."),
          cfgmap::Field("fail_on_missing_metadata", &Config::fail_on_missing_metadata)
              .Doc("Fail the processor's start when the metadata cannot be read, instead of going on without it.")};
}

std::shared_ptr<internal::Detector> NewDetectorWithProvider(Logger logger, const Config& cfg,
                                                            std::unique_ptr<mp::Provider> p,
                                                            bool fail_on_missing_metadata) {
  return std::make_shared<Detector>(std::move(logger), cfg.resource_attributes, fail_on_missing_metadata, std::move(p));
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  Config c;
  if (const Config* given = std::any_cast<Config>(&cfg); given != nullptr) c = *given;
  Result<std::shared_ptr<confighttp::Client>> http = metadataproviders::metadatahttp::NewDefaultClient(set.telemetry);
  if (!http.ok()) return http.error();
  return NewDetectorWithProvider(set.telemetry.logger, c, mp::NewProvider(c.endpoint, std::move(*http)),
                                 fail_on_missing_metadata || c.fail_on_missing_metadata);
}

}  // namespace quarnel::resourcedetectionprocessor::tencentcvm
