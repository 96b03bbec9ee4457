// The `k8s_api` detector (also registered under its older name "k8snode",
// with a warning): this node's name and UID and the cluster's UID, asked of
// the cluster API at every detection.
//
// Texts: "failed creating k8snode detector: %w", "failed getting k8s node
// UID: %w", "failed getting k8s node name: %w", "failed getting k8s
// cluster UID: %w"; debug line "k8snode metadata unavailable"; warnings
// "the k8snode detector name is deprecated, use k8s_api instead" and, when
// the namespace may not be read, "no permission to get kube-system
// namespace, skipping k8s.cluster.uid; ...".
#pragma once

#include <memory>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/k8sapi/config.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

namespace quarnel::metadataproviders::k8snode {
class Provider;
}  // namespace quarnel::metadataproviders::k8snode

namespace quarnel::resourcedetectionprocessor::k8sapi {

inline constexpr std::string_view kTypeStr = "k8s_api";
inline constexpr std::string_view kDeprecatedTypeStr = "k8snode";

// cfg holds a Config (or nothing: the defaults).
Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
Result<std::shared_ptr<internal::Detector>> NewDeprecatedDetector(const component::CreateSettings& set,
                                                                  const internal::DetectorConfig& cfg,
                                                                  bool fail_on_missing_metadata);
// The same over another provider.
std::shared_ptr<internal::Detector> NewDetectorWithProvider(Logger logger, ResourceAttributesConfig ra,
                                                            bool fail_on_missing_metadata,
                                                            std::unique_ptr<metadataproviders::k8snode::Provider> p);

}  // namespace quarnel::resourcedetectionprocessor::k8sapi
