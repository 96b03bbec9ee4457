// The `dynatrace` detector: host identity from the enrichment file that a
// Dynatrace host agent leaves on the machine
// ("<directory>/dt_host_metadata.properties", key=value lines of which only
// "dt.entity.host", "host.name" and "dt.smartscape.host" are taken). No
// file, no attributes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

namespace quarnel::resourcedetectionprocessor::dynatrace {

inline constexpr std::string_view kTypeStr = "dynatrace";
inline constexpr std::string_view kEnrichmentDirectory = "/var/lib/dynatrace/enrichment";

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
// The same over another directory.
std::shared_ptr<internal::Detector> NewDetectorInDirectory(Logger logger, std::string directory);

}  // namespace quarnel::resourcedetectionprocessor::dynatrace
