// The `oraclecloud` detector: an Oracle Cloud Infrastructure instance's
// region, domain, host, Kubernetes cluster and realm. A failed probe means
// another platform and is never an error.
//
// Texts: "failed to get Oracle Cloud metadata: %w" (only with
// fail_on_missing_metadata); debug lines "Oracle Cloud platform probe
// failed – not running on Oracle Cloud. Returning empty resource.", "Oracle
// Cloud detected but failed to retrieve metadata!".
#pragma once

#include <memory>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/oraclecloud/config.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

namespace quarnel::metadataproviders::oraclecloud {
class Provider;
}  // namespace quarnel::metadataproviders::oraclecloud

namespace quarnel::resourcedetectionprocessor::oraclecloud {

inline constexpr std::string_view kTypeStr = "oraclecloud";
inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.40.0";

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
std::shared_ptr<internal::Detector> NewDetectorWithProvider(Logger logger, const Config& cfg,
                                                            std::unique_ptr<metadataproviders::oraclecloud::Provider> p,
                                                            bool fail_on_missing_metadata);

}  // namespace quarnel::resourcedetectionprocessor::oraclecloud
