// The `alibaba_ecs` detector: an Alibaba Cloud ECS instance's account,
// region, zone, host and image from the instance metadata service.
//
// Texts: the client's (only with fail_on_missing_metadata); debug line
// "Alibaba Cloud ECS metadata unavailable".
#pragma once

#include <memory>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/alibabaecs/config.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

namespace quarnel::metadataproviders::alibabaecs {
class Provider;
}  // namespace quarnel::metadataproviders::alibabaecs

namespace quarnel::resourcedetectionprocessor::alibabaecs {

inline constexpr std::string_view kTypeStr = "alibaba_ecs";
inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.40.0";

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
// fail_on_missing_metadata: the effective flag.
std::shared_ptr<internal::Detector> NewDetectorWithProvider(Logger logger, const Config& cfg,
                                                            std::unique_ptr<metadataproviders::alibabaecs::Provider> p,
                                                            bool fail_on_missing_metadata);

}  // namespace quarnel::resourcedetectionprocessor::alibabaecs
