// The `tencent_cvm` detector: a Tencent Cloud CVM instance's account,
// region, zone, host and image from the instance metadata service.
//
// Texts: the client's (only with fail_on_missing_metadata); debug line
// "Tencent Cloud CVM metadata unavailable".
#pragma once

#include <memory>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"
#include "processor/resourcedetectionprocessor/internal/tencentcvm/config.h"

namespace quarnel::metadataproviders::tencentcvm {
class Provider;
}  // namespace quarnel::metadataproviders::tencentcvm

namespace quarnel::resourcedetectionprocessor::tencentcvm {

inline constexpr std::string_view kTypeStr = "tencent_cvm";
inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.40.0";

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
// fail_on_missing_metadata: the effective flag.
std::shared_ptr<internal::Detector> NewDetectorWithProvider(Logger logger, const Config& cfg,
                                                            std::unique_ptr<metadataproviders::tencentcvm::Provider> p,
                                                            bool fail_on_missing_metadata);

}  // namespace quarnel::resourcedetectionprocessor::tencentcvm
