// The `upcloud` detector: an UpCloud server's provider name, region and
// host from the metadata service; the provider value is the document's.
//
// Texts: the client's (only with fail_on_missing_metadata); debug line
// "Upcloud metadata unavailable".
#pragma once

#include <memory>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"
#include "processor/resourcedetectionprocessor/internal/upcloud/config.h"

namespace quarnel::metadataproviders::upcloud {
class Provider;
}  // namespace quarnel::metadataproviders::upcloud

namespace quarnel::resourcedetectionprocessor::upcloud {

inline constexpr std::string_view kTypeStr = "upcloud";
inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.40.0";

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
std::shared_ptr<internal::Detector> NewDetectorWithProvider(Logger logger, const Config& cfg,
                                                            std::unique_ptr<metadataproviders::upcloud::Provider> p,
                                                            bool fail_on_missing_metadata);

}  // namespace quarnel::resourcedetectionprocessor::upcloud
