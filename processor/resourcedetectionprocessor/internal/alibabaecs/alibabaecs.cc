/*
 * Describes Alibaba Cloud ECS to the shared metadata service detector. Cloud supplies the types,
 * texts and mapping, and both factory functions instantiate the same template with it, so
 * fetching, logging and the handling of a miss are not repeated here.
 */
#include "processor/resourcedetectionprocessor/internal/alibabaecs/alibabaecs.h"

#include "internal/metadataproviders/alibabaecs/metadata.h"
#include "processor/resourcedetectionprocessor/internal/metadataservice.h"

namespace quarnel::resourcedetectionprocessor::alibabaecs {

namespace {

namespace mp = metadataproviders::alibabaecs;

// The template finds these members by name at compile time, so they must keep their names and
// signatures.
struct Cloud {
  using Provider = mp::Provider;
  using Config = alibabaecs::Config;
  using Builder = ResourceBuilder;
  static constexpr std::string_view kMiss = "Alibaba Cloud ECS metadata unavailable";
  static constexpr std::string_view kSchemaURL = alibabaecs::kSchemaURL;

  static std::unique_ptr<Provider> NewProvider(std::string endpoint, std::shared_ptr<confighttp::Client> client) {
    return mp::NewProvider(std::move(endpoint), std::move(client));
  }
  // Called with complete metadata: when any item fails, not even the two fixed cloud values are
  // reported. Values are passed on unchanged, so a hostname that ends in a line break keeps it.
  static void Fill(Builder& rb, const mp::Metadata& md) {
    rb.SetCloudProvider("alibaba_cloud");
    rb.SetCloudPlatform("alibaba_cloud_ecs");
    rb.SetCloudAccountID(md.owner_account_id);
    rb.SetCloudRegion(md.region_id);
    rb.SetCloudAvailabilityZone(md.zone_id);
    rb.SetHostID(md.instance_id);
    rb.SetHostName(md.hostname);
    rb.SetHostImageID(md.image_id);
    rb.SetHostType(md.instance_type);
  }
};

}  // namespace

cfgmap::FieldList<Config> Config::Fields() { return internal::MetadataServiceFields<Config>(); }

// Takes a ready provider, which lets tests pass their own server address and clock.
std::shared_ptr<internal::Detector> NewDetectorWithProvider(Logger logger, const Config& cfg,
                                                            std::unique_ptr<mp::Provider> p,
                                                            bool fail_on_missing_metadata) {
  return internal::NewMetadataServiceDetector<Cloud>(std::move(logger), cfg, std::move(p), fail_on_missing_metadata);
}

// Here the flag is not final: fail_on_missing_metadata in the section also makes a miss an error
// when the argument is false.
Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  return internal::NewMetadataServiceDetector<Cloud>(set, cfg, fail_on_missing_metadata);
}

}  // namespace quarnel::resourcedetectionprocessor::alibabaecs
