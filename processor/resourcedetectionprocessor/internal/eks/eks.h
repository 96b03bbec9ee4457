// The `eks` detector: an Amazon EKS pod's cloud identity and, when enabled,
// its node instance's identity and the cluster name, from IMDS when the
// pod reaches it, else from the node object and the EC2 API. Outside a
// Kubernetes cluster the detector is still created; its detections then
// report "not running on EKS" as missing metadata.
//
// Texts: "eks metadata unavailable: %w", "eks metadata unavailable: not
// running on EKS" (only with fail_on_missing_metadata), "isEks() error
// retrieving cluster version: %w"; debug lines "Unable to identify EKS
// environment", "EC2 Metadata service is not accessible", "EKS IMDS
// metadata unavailable", "EKS IMDS hostname unavailable", "EKS instance
// metadata unavailable", "EKS k8s instance metadata unavailable".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/env.h"
#include "internal/metadataproviders/ec2/metadata.h"
#include "internal/metadataproviders/eks/metadata.h"
#include "processor/resourcedetectionprocessor/internal/eks/config.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

namespace quarnel::resourcedetectionprocessor::eks {

inline constexpr std::string_view kTypeStr = "eks";

struct Sources {
  LookupEnv env{};
  // Null outside a Kubernetes cluster.
  std::unique_ptr<metadataproviders::eks::Provider> api{};
  std::unique_ptr<metadataproviders::ec2::Provider> imds{};
  // Whether IMDS answers (one attempt).
  std::function<bool(const Context&)> imds_accessible{};
};

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
std::shared_ptr<internal::Detector> NewDetectorWithSources(Logger logger, const Config& cfg,
                                                           bool fail_on_missing_metadata, Sources sources);

}  // namespace quarnel::resourcedetectionprocessor::eks
