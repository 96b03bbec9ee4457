// The `docker` detector: the container engine's host name and operating
// system and, when switched on, the name and image of the container named
// like this host (the agent's own).
//
// Texts: "failed creating detector: %w" (no engine client),
// "docker metadata unavailable: %w" (only with fail_on_missing_metadata);
// debug line "docker metadata unavailable".
#pragma once

#include <memory>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/docker/config.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

namespace quarnel::metadataproviders::docker {
class Provider;
}  // namespace quarnel::metadataproviders::docker

namespace quarnel::resourcedetectionprocessor::docker {

inline constexpr std::string_view kTypeStr = "docker";
inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.40.0";

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
std::shared_ptr<internal::Detector> NewDetectorWithProvider(Logger logger, const Config& cfg,
                                                            std::unique_ptr<metadataproviders::docker::Provider> p,
                                                            bool fail_on_missing_metadata);

}  // namespace quarnel::resourcedetectionprocessor::docker
