/*
 * Turns one Nova metadata document and a separate instance type request into resource attributes.
 * NewDetector reads the section, builds the HTTP client and the provider and passes them to
 * NewDetectorWithProvider, which compiles the label patterns before a Detector exists, so a bad
 * pattern fails the creation and not a later detection. Detect reads the document, fills the
 * builder it shares with other calls under a lock, and then adds the matching `meta` entries
 * straight to the emitted resource.
 */
#include "processor/resourcedetectionprocessor/internal/nova/nova.h"

#include <re2/re2.h>

#include "internal/metadataproviders/metadatahttp/get.h"
#include "internal/metadataproviders/nova/metadata.h"
#include "processor/resourcedetectionprocessor/internal/nova/resource_attributes.inc"  // generated definitions
#include "processor/resourcedetectionprocessor/internal/providerdetector.h"

namespace quarnel::resourcedetectionprocessor::nova {

namespace {

namespace mp = metadataproviders::nova;

class Detector final : public internal::BuilderDetector<ResourceBuilder, ResourceAttributesConfig, mp::Provider> {
 public:
  Detector(Logger logger, const Config& cfg, std::unique_ptr<mp::Provider> p, std::vector<std::unique_ptr<RE2>> labels,
           bool fail)
      : BuilderDetector(std::move(logger), cfg.resource_attributes, fail, std::move(p)), labels_(std::move(labels)) {}

  Result<internal::Detected> Detect(const Context& ctx) override {
    // One read of the document serves the identifier, the facts and the
    // host name alike.
    Result<mp::Document> doc = provider_->Get(ctx);
    Error err = doc.ok() ? Error() : doc.error();
    // An answer that parses but has no uuid counts as a failed read: {"hostname": "h"} ends in
    // Miss like a 404 does, and the flag decides whether that is an error.
    if (!err && doc->uuid.empty()) err = Error::New("instance ID (uuid) not found in metadata");
    if (err) return Miss("OpenStack Nova metadata unavailable", std::move(err));
    // Checked after the uuid and returned without Miss, so {"uuid": "u"} is an error whatever the
    // flag says, while {} is only a miss.
    if (doc->hostname.empty()) return Error::New("failed getting hostname: hostname not found in metadata");
    // The type is optional: a failure here is logged at debug level and costs host.type alone,
    // even with the flag set.
    Result<std::string> type = provider_->InstanceType(ctx);
    if (!type.ok()) logger_.Debug("EC2-compatible instance type unavailable", {ErrorField(type.error())});
    internal::Detected out;
    {
      // The builder is a member, so the setters and Emit have to run under one hold of the lock,
      // or two concurrent calls could mix their values. Both requests are finished by now, so a
      // slow service doesn't keep the lock taken.
      std::lock_guard<std::mutex> lock(mu_);
      if (type.ok() && !type->empty()) rb_.SetHostType(*type);
      rb_.SetCloudProvider("openstack");
      rb_.SetCloudPlatform("openstack_nova");
      rb_.SetCloudAccountID(doc->project_id);
      rb_.SetCloudAvailabilityZone(doc->availability_zone);
      rb_.SetHostID(doc->uuid);
      rb_.SetHostName(doc->hostname);
      out = Emit(kSchemaURL);
    }
    // Labels are put in after Emit, directly on the resource, so the resource_attributes switches
    // don't apply to them. Only local data and the unchanging patterns are used here, hence no
    // lock.
    if (!labels_.empty()) {
      for (const auto& [key, value] : doc->meta) {
        for (const std::unique_ptr<RE2>& re : labels_) {
          // The match is unanchored: "team" finds "owner-team" as well, "^team" doesn't.
          if (RE2::PartialMatch(key, *re)) {
            out.resource->Attributes().PutStr("openstack.nova.meta." + key, value);
            // One matching pattern is enough; another would only write the same key and value
            // again.
            break;
          }
        }
      }
    }
    return out;
  }

 private:
  // Detect uses these without checking them, so only patterns whose ok() is true may be stored.
  // They are held by pointer because an RE2 can be neither copied nor moved.
  std::vector<std::unique_ptr<RE2>> labels_;
};

}  // namespace

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("endpoint", &Config::endpoint)
              .Doc("URL of the metadata service; empty takes the provider's well-known address."),
          cfgmap::Field("labels", &Config::labels)
              .Doc("Regular expressions of the instance metadata keys added as labels."),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)
              .Doc("Which of the detector's resource attributes are set."),
          cfgmap::Field("fail_on_missing_metadata", &Config::fail_on_missing_metadata)
              .Doc("Fail the processor's start when the metadata cannot be read, instead of going on without it.")};
}

Result<std::shared_ptr<internal::Detector>> NewDetectorWithProvider(Logger logger, const Config& cfg,
                                                                    std::unique_ptr<mp::Provider> p,
                                                                    bool fail_on_missing_metadata) {
  std::vector<std::unique_ptr<RE2>> regexes;
  for (const std::string& pattern : cfg.labels) {
    // Quiet stops RE2 from logging a bad pattern itself; the error is returned to the caller
    // instead.
    auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
    // The first bad pattern ends the creation: {"ok", "[z-a]"} fails on the second, and its text
    // is quoted in the error.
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
  Result<std::shared_ptr<confighttp::Client>> http = metadataproviders::metadatahttp::NewDefaultClient(set.telemetry);
  if (!http.ok()) return http.error();
  // Either flag is enough: false from the caller and true in the section give true.
  return NewDetectorWithProvider(set.telemetry.logger, c, mp::NewProvider(c.endpoint, std::move(*http)),
                                 fail_on_missing_metadata || c.fail_on_missing_metadata);
}

}  // namespace quarnel::resourcedetectionprocessor::nova
