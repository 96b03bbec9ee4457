// The `ibmcloud_classic` detector: a classic infrastructure virtual
// server's account, datacenter, global identifier and host from the
// resource metadata API.
//
// Texts: "ibmcloud classic metadata unavailable: %w" (only with
// fail_on_missing_metadata); debug line "IBM Cloud Classic metadata not
// available".
#pragma once

#include <memory>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/ibmcloudclassic/config.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

namespace quarnel::metadataproviders::ibmcloudclassic {
class Provider;
}  // namespace quarnel::metadataproviders::ibmcloudclassic

namespace quarnel::resourcedetectionprocessor::ibmcloudclassic {

inline constexpr std::string_view kTypeStr = "ibmcloud_classic";
inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.40.0";

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
std::shared_ptr<internal::Detector> NewDetectorWithProvider(
    Logger logger, const Config& cfg, std::unique_ptr<metadataproviders::ibmcloudclassic::Provider> p,
    bool fail_on_missing_metadata);

}  // namespace quarnel::resourcedetectionprocessor::ibmcloudclassic
