/*
 * Identifies an Oracle Cloud instance in two steps: a probe decides whether the platform is there
 * at all, then the instance document is read and mapped onto resource attributes. NewDetector
 * makes the HTTP client and the provider from the settings and passes them to
 * NewDetectorWithProvider, which also takes a provider built elsewhere. The resource builder is
 * shared by all calls on one detector, so it is filled and emptied under mu_.
 */
#include "processor/resourcedetectionprocessor/internal/oraclecloud/oraclecloud.h"

#include "internal/metadataproviders/metadatahttp/get.h"
#include "internal/metadataproviders/oraclecloud/metadata.h"
#include "processor/resourcedetectionprocessor/internal/oraclecloud/resource_attributes.inc"  // generated definitions
#include "processor/resourcedetectionprocessor/internal/providerdetector.h"

namespace quarnel::resourcedetectionprocessor::oraclecloud {

namespace {

namespace mp = metadataproviders::oraclecloud;

class Detector final : public internal::BuilderDetector<ResourceBuilder, ResourceAttributesConfig, mp::Provider> {
 public:
  using BuilderDetector::BuilderDetector;

  // The fail_on_missing_metadata flag matters only after a successful probe, when Miss chooses
  // between the error and an empty result.
  Result<internal::Detected> Detect(const Context& ctx) override {
    if (!provider_->IsRunningOnOracleCloud(ctx)) {
      logger_.Debug("Oracle Cloud platform probe failed \u2013 not running on Oracle Cloud. Returning empty resource.");
      return internal::Detected{};
    }
    Result<std::optional<mp::ComputeMetadata>> md = provider_->Metadata(ctx);
    Error err = md.ok() ? Error() : md.error();
    // A read can succeed and still hold no value, as with the body "null". Making that an error
    // here guarantees that **md below has a document.
    if (md.ok() && !md->has_value()) err = Error::New("OracleCloud IMDS replied with no document");
    if (err) {
      return Miss("Oracle Cloud detected but failed to retrieve metadata!",
                  Errorf("failed to get Oracle Cloud metadata: {}", err));
    }
    const mp::ComputeMetadata& m = **md;
    // Taken after the provider calls, so a slow request holds up no other detection, and held
    // until Emit has taken the resource out of rb_.
    std::lock_guard<std::mutex> lock(mu_);
    rb_.SetCloudProvider("oracle_cloud");
    // Only an instance of a Kubernetes cluster is on the Kubernetes engine.
    rb_.SetCloudPlatform(m.metadata.oke_cluster_display_name.empty() ? "oracle_cloud_compute" : "oracle_cloud_oke");
    // Empty fields are passed on unchecked: a document without a region yields cloud.region with
    // an empty text, not a missing attribute.
    rb_.SetCloudRegion(m.region_id);
    rb_.SetCloudResourceID(m.host_id);
    rb_.SetCloudAvailabilityZone(m.availability_domain);
    rb_.SetHostID(m.host_id);
    rb_.SetHostName(m.host_display_name);
    rb_.SetHostType(m.host_type);
    rb_.SetK8SClusterName(m.metadata.oke_cluster_display_name);
    rb_.SetOracleCloudRealm(m.metadata.realm);
    return Emit(kSchemaURL);
  }
};

}  // namespace

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("endpoint", &Config::endpoint)
              .Doc("URL of the metadata service; empty takes the provider's well-known address."),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)
              .Doc("Which of the detector's resource attributes are set.")};
}

std::shared_ptr<internal::Detector> NewDetectorWithProvider(Logger logger, const Config& cfg,
                                                            std::unique_ptr<mp::Provider> p,
                                                            bool fail_on_missing_metadata) {
  return std::make_shared<Detector>(std::move(logger), cfg.resource_attributes, fail_on_missing_metadata, std::move(p));
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  Config c = internal::SectionOrDefaults<Config>(cfg);
  Result<std::shared_ptr<confighttp::Client>> http = metadataproviders::metadatahttp::NewDefaultClient(set.telemetry);
  // Without a client the detector is not created, whatever fail_on_missing_metadata says.
  if (!http.ok()) return http.error();
  return NewDetectorWithProvider(set.telemetry.logger, c, mp::NewProvider(c.endpoint, std::move(*http)),
                                 fail_on_missing_metadata);
}

}  // namespace quarnel::resourcedetectionprocessor::oraclecloud
