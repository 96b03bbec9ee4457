// The detectors that read one document from a cloud's instance metadata
// service per detection (`alibaba_ecs`, `tencent_cvm`, `upcloud`): a cloud
// gives its provider, its section and what it sets from the document.
//
//   struct Cloud {
//     using Provider = mp::Provider;                 // GetMetadata(ctx)
//     using Config = Config;                         // endpoint, resource_attributes, fail_on_missing_metadata
//     using Builder = ResourceBuilder;
//     static constexpr std::string_view kMiss = "x metadata unavailable";  // the debug line of a miss
//     static constexpr std::string_view kSchemaURL = ...;
//     static std::unique_ptr<Provider> NewProvider(std::string endpoint, std::shared_ptr<confighttp::Client> c);
//     static void Fill(Builder& rb, const mp::Metadata& md);
//   };
//   Result<std::shared_ptr<Detector>> NewDetector(...) { return internal::NewMetadataServiceDetector<Cloud>(...); }
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/metadataproviders/metadatahttp/get.h"
#include "processor/resourcedetectionprocessor/internal/providerdetector.h"

namespace quarnel::resourcedetectionprocessor::internal {

template <typename Cloud>
using MetadataServiceBase =
    BuilderDetector<typename Cloud::Builder, decltype(Cloud::Config::resource_attributes), typename Cloud::Provider>;

template <typename Cloud>
class MetadataServiceDetector final : public MetadataServiceBase<Cloud> {
 public:
  using Base = MetadataServiceBase<Cloud>;
  using Base::Base;

  Result<Detected> Detect(const Context& ctx) override {
    auto md = this->provider_->GetMetadata(ctx);
    if (!md.ok()) return this->Miss(Cloud::kMiss, md.error());
    std::lock_guard<std::mutex> lock(this->mu_);
    Cloud::Fill(this->rb_, *md);
    return this->Emit(Cloud::kSchemaURL);
  }
};

// The keys of a cloud's section.
template <typename Config>
cfgmap::FieldList<Config> MetadataServiceFields() {
  return {cfgmap::Field("endpoint", &Config::endpoint)
              .Doc("URL of the metadata service; empty takes the provider's well-known address."),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)
              .Doc("Which of the detector's resource attributes are set."),
          cfgmap::Field("fail_on_missing_metadata", &Config::fail_on_missing_metadata)
              .Doc("Fail the processor's start when the metadata cannot be read, instead of going on without it.")};
}

// fail_on_missing_metadata: the effective flag.
template <typename Cloud>
std::shared_ptr<Detector> NewMetadataServiceDetector(Logger logger, const typename Cloud::Config& cfg,
                                                     std::unique_ptr<typename Cloud::Provider> p,
                                                     bool fail_on_missing_metadata) {
  return std::make_shared<MetadataServiceDetector<Cloud>>(std::move(logger), cfg.resource_attributes,
                                                          fail_on_missing_metadata, std::move(p));
}

// The detector of the section in cfg (the defaults when it holds none),
// asking the section's endpoint; the section's own fail_on_missing_metadata
// (deprecated) or the processor's flag makes a miss an error.
template <typename Cloud>
Result<std::shared_ptr<Detector>> NewMetadataServiceDetector(const component::CreateSettings& set,
                                                             const DetectorConfig& cfg, bool fail_on_missing_metadata) {
  typename Cloud::Config c = SectionOrDefaults<typename Cloud::Config>(cfg);
  Result<std::shared_ptr<confighttp::Client>> http = metadataproviders::metadatahttp::NewDefaultClient(set.telemetry);
  if (!http.ok()) return http.error();
  return NewMetadataServiceDetector<Cloud>(set.telemetry.logger, c, Cloud::NewProvider(c.endpoint, std::move(*http)),
                                           fail_on_missing_metadata || c.fail_on_missing_metadata);
}

}  // namespace quarnel::resourcedetectionprocessor::internal
