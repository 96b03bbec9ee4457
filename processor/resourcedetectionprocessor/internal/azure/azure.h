// The `azure` detector: an Azure virtual machine's cloud, host and machine
// identity from the instance metadata service, and the tags whose names
// match the configured patterns (as "azure.tag.<name>"). Any failure of the
// service means "not on an Azure virtual machine".
//
// Texts: "azure metadata unavailable: %w" (only with fail_on_missing_metadata);
// debug line "Azure detector metadata retrieval failed".
#pragma once

#include <memory>
#include <string_view>

#include "internal/metadataproviders/azure/metadata.h"
#include "processor/resourcedetectionprocessor/internal/azure/config.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

namespace quarnel::resourcedetectionprocessor::azure {

inline constexpr std::string_view kTypeStr = "azure";
inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.40.0";

// cfg holds a Config (or nothing: the defaults). Fails on a tag pattern
// that does not compile.
Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
// The same over another provider.
Result<std::shared_ptr<internal::Detector>> NewDetectorWithProvider(
    Logger logger, const Config& cfg, std::unique_ptr<metadataproviders::azure::Provider> p,
    bool fail_on_missing_metadata);

}  // namespace quarnel::resourcedetectionprocessor::azure
