/*
 * Plugs the CVM metadata client into the shared metadata-service detector. Both constructors
 * instantiate one template with Cloud, which supplies the types, texts and attribute mapping.
 * NewDetector works from component settings and a section, while NewDetectorWithProvider is handed
 * a provider, so its caller chooses the client and address. A successful read ends in Fill, which
 * writes the attributes.
 */
#include "processor/resourcedetectionprocessor/internal/tencentcvm/tencentcvm.h"

#include "internal/metadataproviders/tencentcvm/metadata.h"
#include "processor/resourcedetectionprocessor/internal/metadataservice.h"

namespace quarnel::resourcedetectionprocessor::tencentcvm {

namespace {

namespace mp = metadataproviders::tencentcvm;

struct Cloud {
  using Provider = mp::Provider;
  using Config = tencentcvm::Config;
  using Builder = ResourceBuilder;
  static constexpr std::string_view kMiss = "Tencent Cloud CVM metadata unavailable";
  static constexpr std::string_view kSchemaURL = tencentcvm::kSchemaURL;

  static std::unique_ptr<Provider> NewProvider(std::string endpoint, std::shared_ptr<confighttp::Client> client) {
    return mp::NewProvider(std::move(endpoint), std::move(client));
  }
  // The provider and platform are fixed texts. The other seven values go in exactly as the client
  // returned them, so an instance name answered as "web-gz-1\n" keeps its newline in host.name.
  static void Fill(Builder& rb, const mp::Metadata& md) {
    rb.SetCloudProvider("tencent_cloud");
    rb.SetCloudPlatform("tencent_cloud_cvm");
    rb.SetCloudAccountID(md.app_id);
    rb.SetCloudRegion(md.region_id);
    rb.SetCloudAvailabilityZone(md.zone_id);
    rb.SetHostID(md.instance_id);
    rb.SetHostName(md.instance_name);
    rb.SetHostImageID(md.image_id);
    rb.SetHostType(md.instance_type);
  }
};

}  // namespace

cfgmap::FieldList<Config> Config::Fields() { return internal::MetadataServiceFields<Config>(); }

std::shared_ptr<internal::Detector> NewDetectorWithProvider(Logger logger, const Config& cfg,
                                                            std::unique_ptr<mp::Provider> p,
                                                            bool fail_on_missing_metadata) {
  return internal::NewMetadataServiceDetector<Cloud>(std::move(logger), cfg, std::move(p), fail_on_missing_metadata);
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  return internal::NewMetadataServiceDetector<Cloud>(set, cfg, fail_on_missing_metadata);
}

}  // namespace quarnel::resourcedetectionprocessor::tencentcvm
