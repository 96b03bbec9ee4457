// The `aks` detector: a node of Azure Kubernetes Service, told from the
// Kubernetes service variable and the instance metadata service (the
// `azure` detector's client); outside Kubernetes it never fails.
//
//   aks:
//     endpoint: http://169.254.169.254/metadata/instance/compute
//     resource_attributes:
//       k8s.cluster.name: {enabled: true}
//
// Texts: "aks metadata unavailable: %w" (only with fail_on_missing_metadata).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/azure/aks/resource_attributes.h"
#include "processor/resourcedetectionprocessor/internal/azure/platforms.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::metadataproviders::azure {
class Provider;
}  // namespace quarnel::metadataproviders::azure

namespace quarnel::resourcedetectionprocessor::aks {

inline constexpr std::string_view kTypeStr = "aks";
inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.40.0";

struct Config {
  std::string endpoint = "http://169.254.169.254/metadata/instance/compute";
  ResourceAttributesConfig resource_attributes{};

  static cfgmap::FieldList<Config> Fields();
};

// "MC_<group>_<cluster>_<region>" (the prefix in any case) gives the
// cluster; any other name is returned whole.
std::string ParseClusterName(std::string_view resource_group);

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
std::shared_ptr<internal::Detector> NewDetectorWithProvider(const Config& cfg,
                                                            std::unique_ptr<metadataproviders::azure::Provider> p,
                                                            bool fail_on_missing_metadata, LookupEnv env);

}  // namespace quarnel::resourcedetectionprocessor::aks
