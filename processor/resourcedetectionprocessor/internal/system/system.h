// The `system` detector: the host name (the first of the configured
// hostname sources that answers), the operating system, the architecture,
// the host identifier, the first CPU's identification and, when switched
// on, the host's addresses and interfaces, all asked of the host metadata
// provider afresh at every detection.
//
// Texts: "failed getting OS type: %w", "failed getting OS version: %w",
// "failed getting host architecture: %w", "failed getting host IP
// addresses: %w", "failed to get host MAC addresses: %w", "failed to get
// host network interfaces: %w", "failed getting OS description: %w",
// "failed getting host cpuinfo: %w", "all hostname sources failed to get
// hostname"; debug lines "failed getting OS hostname: %w", "getFQDN failed
// getting FQDN: %w", "lookupCNAME failed to get CNAME: %w",
// "reverseLookupHost failed to lookup host: %w"; warnings "failed to get
// host ID", "failed to get OS name", "failed to get OS build id".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/metadataproviders/system/metadata.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"
#include "processor/resourcedetectionprocessor/internal/system/config.h"

namespace quarnel::resourcedetectionprocessor::system {

inline constexpr std::string_view kTypeStr = "system";
inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.40.0";

// cfg holds a Config (or nothing: the defaults).
Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
// The same over another provider.
std::shared_ptr<internal::Detector> NewDetectorWithProvider(Logger logger, Config cfg,
                                                            std::unique_ptr<metadataproviders::system::Provider> p);

// Each byte as two upper-case hex digits joined by "-" (0A-1B-2C-3D-4E-5F).
std::string ToIEEERA(std::span<const uint8_t> mac);

}  // namespace quarnel::resourcedetectionprocessor::system
