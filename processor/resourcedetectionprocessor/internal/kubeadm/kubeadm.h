// The `kubeadm` detector: the cluster's name, as the kubeadm installer
// wrote it, and the cluster's UID. Both are remembered once found, so
// later detections need no server.
//
// Texts: "failed creating kubeadm provider: %w", "failed getting k8s
// cluster name: %w", "failed getting k8s cluster uid: %w"; debug line
// "kubeadm metadata unavailable".
#pragma once

#include <memory>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/kubeadm/config.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

namespace quarnel::metadataproviders::kubeadm {
class Provider;
}  // namespace quarnel::metadataproviders::kubeadm

namespace quarnel::resourcedetectionprocessor::kubeadm {

inline constexpr std::string_view kTypeStr = "kubeadm";

// cfg holds a Config (or nothing: the defaults).
Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
// The same over another provider.
std::shared_ptr<internal::Detector> NewDetectorWithProvider(Logger logger, ResourceAttributesConfig ra,
                                                            bool fail_on_missing_metadata,
                                                            std::unique_ptr<metadataproviders::kubeadm::Provider> p);

}  // namespace quarnel::resourcedetectionprocessor::kubeadm
