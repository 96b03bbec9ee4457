// The `scaleway` detector: a Scaleway instance's organization, zone, region, host and image from the instance metadata
// service.
//
// Texts: "scaleway metadata unavailable: %w" wrapping the client's error or
// "scaleway metadata is nil" (only with fail_on_missing_metadata); debug line
// "Scaleway detector: not running on Scaleway or metadata unavailable".
#pragma once

#include <memory>
#include <string_view>

#include "internal/metadataproviders/scaleway/metadata.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"
#include "processor/resourcedetectionprocessor/internal/scaleway/config.h"

namespace quarnel::resourcedetectionprocessor::scaleway {

inline constexpr std::string_view kTypeStr = "scaleway";
inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.40.0";

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
std::shared_ptr<internal::Detector> NewDetectorWithClient(Logger logger, const Config& cfg,
                                                          std::shared_ptr<metadataproviders::scaleway::Client> client,
                                                          bool fail_on_missing_metadata);

}  // namespace quarnel::resourcedetectionprocessor::scaleway
