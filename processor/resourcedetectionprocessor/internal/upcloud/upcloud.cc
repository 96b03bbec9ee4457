/*
 * Plugs the UpCloud metadata client into the shared metadata-service detector. Cloud carries what
 * is particular to this provider: the types, the log text, the schema URL and the mapping in Fill.
 * NewDetector builds from component settings and a section, NewDetectorWithProvider from a
 * provider made by the caller, and both end in the same template.
 */
#include "processor/resourcedetectionprocessor/internal/upcloud/upcloud.h"

#include "internal/metadataproviders/upcloud/metadata.h"
#include "processor/resourcedetectionprocessor/internal/metadataservice.h"
#include "processor/resourcedetectionprocessor/internal/upcloud/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::upcloud {

namespace {

namespace mp = metadataproviders::upcloud;

struct Cloud {
  using Provider = mp::Provider;
  using Config = upcloud::Config;
  using Builder = ResourceBuilder;
  static constexpr std::string_view kMiss = "Upcloud metadata unavailable";
  static constexpr std::string_view kSchemaURL = upcloud::kSchemaURL;

  static std::unique_ptr<Provider> NewProvider(std::string endpoint, std::shared_ptr<confighttp::Client> client) {
    return mp::NewProvider(std::move(endpoint), std::move(client));
  }
  // cloud.provider is taken from the document and not from a constant, so a document without
  // cloud_name yields an empty cloud.provider. No member is checked for emptiness here:
  // {"hostname": "h"} sets all four attributes, three of them to "".
  static void Fill(Builder& rb, const mp::Metadata& md) {
    rb.SetCloudProvider(md.cloud_name);
    rb.SetCloudRegion(md.region);
    rb.SetHostID(md.instance_id);
    rb.SetHostName(md.hostname);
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

}  // namespace quarnel::resourcedetectionprocessor::upcloud
