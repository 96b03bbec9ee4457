/*
 * Asks the cluster API for the node's UID, its name and the cluster's UID, each only if its
 * attribute is enabled. NewDetector settles the node variable, builds a provider from the
 * connection settings and hands it to the detector. A failed node lookup is a miss that
 * fail_on_missing_metadata governs; a failed cluster lookup is either skipped with a warning or
 * fails the detection outright.
 */
#include "processor/resourcedetectionprocessor/internal/k8sapi/k8sapi.h"

#include <cstdlib>

#include "internal/k8sclient/client.h"
#include "internal/metadataproviders/k8snode/provider.h"
#include "processor/resourcedetectionprocessor/internal/providerdetector.h"

namespace quarnel::resourcedetectionprocessor::k8sapi {

namespace {

namespace mp = metadataproviders::k8snode;

// True for HTTP 401 and 403 only. An error that carries no API status, such as a broken
// connection, leaves status null and counts as not denied.
bool IsPermissionDenied(const Error& err) {
  const auto* status = As<k8sclient::StatusError>(err);
  return status != nullptr && (status->Code() == 401 || status->Code() == 403);
}

class Detector final : public internal::ProviderDetector<ResourceAttributesConfig, mp::Provider> {
 public:
  using ProviderDetector::ProviderDetector;

  Result<internal::Detected> Detect(const Context& ctx) override {
    // Used for the node lookups alone. With the flag off, the result is an empty resource, so a
    // UID already put into out is lost if the name then fails.
    const auto miss = [this](Error err) {
      return internal::MissingMetadata(logger_, fail_on_missing_metadata_, "k8snode metadata unavailable",
                                       std::move(err));
    };
    internal::Detected out;
    // Writes through attrs land in out.resource, which belongs to this call alone.
    const tcommon::Map attrs = out.resource->Attributes();
    // The UID is asked for first, so with both node attributes enabled an unknown node is reported
    // as a UID failure.
    if (ra_.k8s_node_uid.enabled) {
      Result<std::string> uid = provider_->NodeUID(ctx);
      if (!uid.ok()) return miss(Errorf("failed getting k8s node UID: {}", uid.error()));
      attrs.PutStr("k8s.node.uid", *uid);
    }
    if (ra_.k8s_node_name.enabled) {
      Result<std::string> name = provider_->NodeName(ctx);
      if (!name.ok()) return miss(Errorf("failed getting k8s node name: {}", name.error()));
      attrs.PutStr("k8s.node.name", *name);
    }
    if (ra_.k8s_cluster_uid.enabled) {
      Result<std::string> uid = provider_->ClusterUID(ctx);
      // A missing permission costs just this attribute; the node's attributes are still returned.
      // The warning comes with each detection that is refused.
      if (!uid.ok() && IsPermissionDenied(uid.error())) {
        logger_.Warn(
            "no permission to get kube-system namespace, skipping k8s.cluster.uid; this will become an error in a "
            "future release — disable the attribute or grant 'get' on namespaces/kube-system",
            {ErrorField(uid.error())});
      } else if (!uid.ok()) {
        // Returned directly and not through miss, so this fails the detection even with
        // fail_on_missing_metadata off.
        return Errorf("failed getting k8s cluster UID: {}", uid.error());
      } else {
        attrs.PutStr("k8s.cluster.uid", *uid);
      }
    }
    out.schema_url = std::string(internal::kSchemaURL);
    return out;
  }
};

}  // namespace

std::shared_ptr<internal::Detector> NewDetectorWithProvider(Logger logger, ResourceAttributesConfig ra,
                                                            bool fail_on_missing_metadata,
                                                            std::unique_ptr<mp::Provider> p) {
  return std::make_shared<Detector>(std::move(logger), ra, fail_on_missing_metadata, std::move(p));
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  Config c = internal::SectionOrDefaults<Config>(cfg);
  // Must come before the lookup below: it fills in an empty variable name and refuses one that is
  // unset or empty.
  if (Error err = c.UpdateDefaults()) return err;
  const char* node_name = std::getenv(c.node_from_env_var.c_str());
  // Unusable connection settings, such as an unknown auth_type, already fail here and not at the
  // first detection.
  Result<std::unique_ptr<mp::Provider>> p = mp::NewProvider(node_name == nullptr ? "" : node_name,
                                                            c.api_config.ToClientConfig());
  if (!p.ok()) return Errorf("failed creating k8snode detector: {}", p.error());
  return NewDetectorWithProvider(set.telemetry.logger, c.resource_attributes, fail_on_missing_metadata, std::move(*p));
}

Result<std::shared_ptr<internal::Detector>> NewDeprecatedDetector(const component::CreateSettings& set,
                                                                  const internal::DetectorConfig& cfg,
                                                                  bool fail_on_missing_metadata) {
  // Logged once for each detector built, not for each detection.
  set.telemetry.logger.Warn("the k8snode detector name is deprecated, use k8s_api instead");
  return NewDetector(set, cfg, fail_on_missing_metadata);
}

}  // namespace quarnel::resourcedetectionprocessor::k8sapi
