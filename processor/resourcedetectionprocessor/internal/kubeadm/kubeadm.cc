/*
 * Turns the cluster name and UID that a kubeadm metadata provider returns into resource
 * attributes, asking only for those that are enabled. NewDetector reads the section, builds a
 * provider over the cluster API and passes it to NewDetectorWithProvider, which accepts any
 * provider. Detect fills a fresh result per call, and the first lookup that fails ends the call.
 */
#include "processor/resourcedetectionprocessor/internal/kubeadm/kubeadm.h"

#include "internal/metadataproviders/kubeadm/provider.h"
#include "processor/resourcedetectionprocessor/internal/kubeadm/resource_attributes.inc"  // generated definitions
#include "processor/resourcedetectionprocessor/internal/providerdetector.h"

namespace quarnel::resourcedetectionprocessor::kubeadm {

namespace {

namespace mp = metadataproviders::kubeadm;

class Detector final : public internal::ProviderDetector<ResourceAttributesConfig, mp::Provider> {
 public:
  using ProviderDetector::ProviderDetector;

  Result<internal::Detected> Detect(const Context& ctx) override {
    // Both lookups end here on failure, so the flag means the same for each. A name already put
    // into out is dropped when the UID lookup then fails, because out is not what gets returned.
    const auto miss = [this](Error err) {
      return internal::MissingMetadata(logger_, fail_on_missing_metadata_, "kubeadm metadata unavailable",
                                       std::move(err));
    };
    internal::Detected out;
    // A handle onto out.resource: what is put through it lands in the result although the map
    // itself is const.
    const tcommon::Map attrs = out.resource->Attributes();
    if (ra_.k8s_cluster_name.enabled) {
      Result<std::string> name = provider_->ClusterName(ctx);
      if (!name.ok()) return miss(Errorf("failed getting k8s cluster name: {}", name.error()));
      attrs.PutStr("k8s.cluster.name", *name);
    }
    if (ra_.k8s_cluster_uid.enabled) {
      Result<std::string> uid = provider_->ClusterUID(ctx);
      if (!uid.ok()) return miss(Errorf("failed getting k8s cluster uid: {}", uid.error()));
      attrs.PutStr("k8s.cluster.uid", *uid);
    }
    out.schema_url = std::string(internal::kSchemaURL);
    return out;
  }
};

}  // namespace

cfgmap::FieldList<Config> Config::Fields() {
  // Squashed, so keys such as auth_type sit directly in the section, beside resource_attributes.
  return {cfgmap::Field(",squash", &Config::api_config, "APIConfig"),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)
              .Doc("Which of the detector's resource attributes are set.")};
}

std::shared_ptr<internal::Detector> NewDetectorWithProvider(Logger logger, ResourceAttributesConfig ra,
                                                            bool fail_on_missing_metadata,
                                                            std::unique_ptr<mp::Provider> p) {
  return std::make_shared<Detector>(std::move(logger), ra, fail_on_missing_metadata, std::move(p));
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  Config c = internal::SectionOrDefaults<Config>(cfg);
  Result<std::unique_ptr<mp::Provider>> p = mp::NewProvider(
      std::string(mp::kConfigMapName), std::string(mp::kKubeSystemNamespace), c.api_config.ToClientConfig());
  // An error whatever fail_on_missing_metadata says; that flag governs lookups in Detect.
  if (!p.ok()) return Errorf("failed creating kubeadm provider: {}", p.error());
  return NewDetectorWithProvider(set.telemetry.logger, c.resource_attributes, fail_on_missing_metadata, std::move(*p));
}

}  // namespace quarnel::resourcedetectionprocessor::kubeadm
