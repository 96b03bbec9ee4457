// The `digitalocean` detector: a DigitalOcean droplet's id, host name and region from the droplet metadata service,
// each request bound by the detection's deadline and by 2 s.
//
// Texts: "digitalocean metadata unavailable: %w" wrapping the client's error or
// "digitalocean metadata is nil" (only with fail_on_missing_metadata); debug line
// "DigitalOcean detector: not running on DigitalOcean or metadata unavailable".
#pragma once

#include <memory>
#include <string_view>

#include "internal/metadataproviders/digitalocean/metadata.h"
#include "processor/resourcedetectionprocessor/internal/digitalocean/config.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

namespace quarnel::resourcedetectionprocessor::digitalocean {

inline constexpr std::string_view kTypeStr = "digitalocean";
inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.40.0";

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
std::shared_ptr<internal::Detector> NewDetectorWithClient(
    Logger logger, const Config& cfg, std::shared_ptr<metadataproviders::digitalocean::Client> client,
    bool fail_on_missing_metadata);

}  // namespace quarnel::resourcedetectionprocessor::digitalocean
