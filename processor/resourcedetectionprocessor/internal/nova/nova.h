// The `nova` detector: an OpenStack Nova instance's project, zone and host,
// its EC2-compatible instance type, and the `meta` entries whose keys a
// label pattern finds ("openstack.nova.meta.<key>").
//
// Texts: "failed getting hostname: %w" (always an error once the instance
// is known); the client's (only with fail_on_missing_metadata); debug lines
// "OpenStack Nova metadata unavailable", "EC2-compatible instance type
// unavailable".
#pragma once

#include <memory>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/nova/config.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

namespace quarnel::metadataproviders::nova {
class Provider;
}  // namespace quarnel::metadataproviders::nova

namespace quarnel::resourcedetectionprocessor::nova {

inline constexpr std::string_view kTypeStr = "nova";
inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.40.0";

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
// Fails with the compiler's error on a label pattern that does not compile.
// fail_on_missing_metadata: the effective flag.
Result<std::shared_ptr<internal::Detector>> NewDetectorWithProvider(
    Logger logger, const Config& cfg, std::unique_ptr<metadataproviders::nova::Provider> p,
    bool fail_on_missing_metadata);

}  // namespace quarnel::resourcedetectionprocessor::nova
