/*
 * Turns one compute record of the instance metadata service into resource attributes. NewDetector
 * builds the HTTP client and the provider, NewDetectorWithProvider compiles the tag patterns, and
 * Detect then fetches the record, fills the inherited builder under its lock and adds the matching
 * tags to the emitted resource. A failed fetch and a reply without a record end in the same miss
 * path, so callers see one kind of outcome for both.
 */
#include "processor/resourcedetectionprocessor/internal/azure/azure.h"

#include <re2/re2.h>

#include <map>

#include "internal/metadataproviders/metadatahttp/get.h"
#include "processor/resourcedetectionprocessor/internal/providerdetector.h"

namespace quarnel::resourcedetectionprocessor::azure {

namespace {

namespace mp = metadataproviders::azure;

class Detector final : public internal::BuilderDetector<ResourceBuilder, ResourceAttributesConfig, mp::Provider> {
 public:
  Detector(Logger logger, const Config& cfg, std::unique_ptr<mp::Provider> p,
           std::vector<std::unique_ptr<RE2>> tag_regexes, bool fail)
      : BuilderDetector(std::move(logger), cfg.resource_attributes, fail, std::move(p)),
        tag_key_regexes_(std::move(tag_regexes)) {}

  Result<internal::Detected> Detect(const Context& ctx) override {
    Result<std::optional<mp::ComputeMetadata>> got = provider_->Metadata(ctx);
    Error err = got.ok() ? Error() : got.error();
    // A JSON null decodes to success without a value, so it is made an error here; the dereference
    // of **got below relies on that.
    if (got.ok() && !got->has_value()) err = Error::New("Azure IMDS replied with no compute record");
    if (err) return Miss("Azure detector metadata retrieval failed", Errorf("azure metadata unavailable: {}", err));
    const mp::ComputeMetadata& md = **got;
    internal::Detected out;
    {
      // The builder is a member that outlives the call, so the setters and Emit must share one
      // lock, or concurrent detections could mix their values. The tags need no lock, as they go
      // to the local result.
      std::lock_guard<std::mutex> lock(mu_);
      rb_.SetCloudProvider("azure");
      rb_.SetCloudPlatform("azure.vm");
      // The name the guest uses wins over the resource name: "web-1" beats "vm-web-1". With both
      // empty, host.name stays unset.
      if (!md.os_profile.computer_name.empty()) {
        rb_.SetHostName(md.os_profile.computer_name);
      } else if (!md.name.empty()) {
        rb_.SetHostName(md.name);
      }
      // Unlike the zone and the scale set, these are set even when empty: a record holding just a
      // name yields cloud.region "".
      rb_.SetCloudRegion(md.location);
      rb_.SetHostID(md.vm_id);
      rb_.SetCloudAccountID(md.subscription_id);
      if (!md.availability_zone.empty()) rb_.SetCloudAvailabilityZone(md.availability_zone);
      rb_.SetAzureVMName(md.name);
      rb_.SetAzureVMSize(md.vm_size);
      if (!md.vm_scale_set_name.empty()) rb_.SetAzureVMScalesetName(md.vm_scale_set_name);
      rb_.SetAzureResourcegroupName(md.resource_group_name);
      out = Emit(kSchemaURL);
    }
    // Tags bypass the builder, so the attribute switches do not affect them.
    if (!tag_key_regexes_.empty()) {
      std::map<std::string, std::string> tags;
      for (const mp::ComputeTagsListMetadata& t : md.tags_list) {
        for (const std::unique_ptr<RE2>& re : tag_key_regexes_) {
          // The match is unanchored: "env" also takes "environment", while "^env$" does not.
          if (RE2::PartialMatch(t.name, *re)) {
            tags[t.name] = t.value;
            break;
          }
        }
      }
      for (const auto& [name, value] : tags) out.resource->Attributes().PutStr("azure.tag." + name, value);
    }
    return out;
  }

 private:
  std::vector<std::unique_ptr<RE2>> tag_key_regexes_;
};

}  // namespace

Result<std::shared_ptr<internal::Detector>> NewDetectorWithProvider(Logger logger, const Config& cfg,
                                                                    std::unique_ptr<mp::Provider> p,
                                                                    bool fail_on_missing_metadata) {
  std::vector<std::unique_ptr<RE2>> regexes;
  for (const std::string& pattern : cfg.tags) {
    auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
    // The first bad pattern stops creation, so Detect can use each stored regex without checking
    // it.
    if (!re->ok()) return Error::New("error parsing regexp: " + re->error() + ": " + Quote(pattern));
    regexes.push_back(std::move(re));
  }
  return std::shared_ptr<internal::Detector>(
      std::make_shared<Detector>(std::move(logger), cfg, std::move(p), std::move(regexes), fail_on_missing_metadata));
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  Config c = internal::SectionOrDefaults<Config>(cfg);
  Result<std::shared_ptr<confighttp::Client>> client = metadataproviders::metadatahttp::NewDefaultClient(set.telemetry);
  if (!client.ok()) return client.error();
  return NewDetectorWithProvider(set.telemetry.logger, c, mp::NewProvider(c.endpoint, std::move(*client)),
                                 fail_on_missing_metadata);
}

}  // namespace quarnel::resourcedetectionprocessor::azure
