/*
 * Reports the Azure Kubernetes Service platform and, where it can, the cluster name. Detect first
 * looks for Kubernetes in the environment and only then asks the Azure metadata service. The
 * cluster name is not in the metadata as such: ParseClusterName takes it from the name of the node
 * resource group. The environment lookup and the provider are passed in, so tests can replace
 * both.
 */
#include "processor/resourcedetectionprocessor/internal/azure/aks/aks.h"

#include <strings.h>

#include <vector>

#include "internal/metadataproviders/azure/metadata.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "processor/resourcedetectionprocessor/internal/azure/aks/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::aks {

namespace {

namespace mp = metadataproviders::azure;

// Builds each result in a local object and changes no field of its own, so it needs no lock around
// the attributes, unlike detectors that fill a shared builder.
class Detector final : public internal::Detector {
 public:
  Detector(const Config& cfg, std::unique_ptr<mp::Provider> p, bool fail, LookupEnv env)
      : provider_(std::move(p)), ra_(cfg.resource_attributes), fail_(fail), env_(std::move(env)) {}

  Result<internal::Detected> Detect(const Context& ctx) override {
    internal::Detected out;
    std::optional<std::string> k8s = env_("KUBERNETES_SERVICE_HOST");
    // Unset and empty both mean not in Kubernetes. This returns an empty success before any
    // request, even with fail_on_missing_metadata set.
    if (!k8s || k8s->empty()) return out;
    Result<std::optional<mp::ComputeMetadata>> md = provider_->Metadata(ctx);
    if (!md.ok()) {
      if (fail_) return Errorf("aks metadata unavailable: {}", md.error());
      return out;
    }
    const tcommon::Map attrs = out.resource->Attributes();
    // Reached by any successful reply, even a null one: the platform is reported although the
    // cluster name may be missing.
    if (ra_.cloud_provider.enabled) attrs.PutStr("cloud.provider", "azure");
    if (ra_.cloud_platform.enabled) attrs.PutStr("cloud.platform", "azure.aks");
    // A null reply has no resource group: the name is then left out.
    if (ra_.k8s_cluster_name.enabled && md->has_value() && !(*md)->resource_group_name.empty()) {
      attrs.PutStr("k8s.cluster.name", ParseClusterName((*md)->resource_group_name));
    }
    // Set last, so the early returns above leave the schema URL unset.
    out.schema_url = std::string(kSchemaURL);
    return out;
  }

 private:
  std::unique_ptr<mp::Provider> provider_;
  ResourceAttributesConfig ra_;
  bool fail_;
  LookupEnv env_;
};

}  // namespace

// Splits at underscores and takes the third of exactly four parts if the first is "mc" in any
// case: "MC_rg_web_eastus" gives "web". With an underscore inside a name, as in
// "MC_my_rg_web_eastus", there are five parts and the whole text is returned.
std::string ParseClusterName(std::string_view resource_group) {
  std::vector<std::string_view> parts;
  // The part after the last underscore is added before the loop ends, so empty input gives one
  // empty part and an empty result.
  for (size_t start = 0;;) {
    const size_t us = resource_group.find('_', start);
    parts.push_back(resource_group.substr(start, us == std::string_view::npos ? std::string_view::npos : us - start));
    if (us == std::string_view::npos) break;
    start = us + 1;
  }
  // The size check comes before the comparison because a string_view has no terminator; exactly
  // two characters are compared.
  if (parts.size() == 4 && parts[0].size() == 2 && ::strncasecmp(parts[0].data(), "mc", 2) == 0) {
    return std::string(parts[2]);
  }
  return std::string(resource_group);
}

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("endpoint", &Config::endpoint)
              .Doc("URL of the metadata service; empty takes the provider's well-known address."),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)
              .Doc("Which of the detector's resource attributes are set.")};
}

std::shared_ptr<internal::Detector> NewDetectorWithProvider(const Config& cfg, std::unique_ptr<mp::Provider> p,
                                                            bool fail_on_missing_metadata, LookupEnv env) {
  return std::make_shared<Detector>(cfg, std::move(p), fail_on_missing_metadata, std::move(env));
}

// Sends no request; an error here comes from setting up the HTTP client. The real process
// environment is plugged in at this point.
Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  Config c = internal::SectionOrDefaults<Config>(cfg);
  Result<std::shared_ptr<confighttp::Client>> client = metadataproviders::metadatahttp::NewDefaultClient(set.telemetry);
  if (!client.ok()) return client.error();
  return NewDetectorWithProvider(c, mp::NewProvider(c.endpoint, std::move(*client)), fail_on_missing_metadata,
                                 ProcessEnv);
}

}  // namespace quarnel::resourcedetectionprocessor::aks
