// The `akamai` detector: an Akamai Cloud (Linode) compute instance's
// account, region, host and image from the instance metadata service. The
// service's token is taken at the first detection, so a processor off
// Akamai is created as usual and its detections report missing metadata.
//
// Texts: "akamai metadata unavailable: %w" (only with
// fail_on_missing_metadata); debug line "Akamai detector: not running on
// Akamai or metadata unavailable".
#pragma once

#include <memory>
#include <string_view>

#include "internal/metadataproviders/akamai/metadata.h"
#include "processor/resourcedetectionprocessor/internal/akamai/config.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

namespace quarnel::resourcedetectionprocessor::akamai {

inline constexpr std::string_view kTypeStr = "akamai";
inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.40.0";

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
std::shared_ptr<internal::Detector> NewDetectorWithClient(Logger logger, const Config& cfg,
                                                          std::shared_ptr<metadataproviders::akamai::Client> client,
                                                          bool fail_on_missing_metadata);

}  // namespace quarnel::resourcedetectionprocessor::akamai
