// The `env` detector: resource attributes from OTEL_RESOURCE_ATTRIBUTES (or
// the older OTEL_RESOURCE when that is empty) of the agent's own process,
// "key=value" pairs separated by commas, values percent-decoded. Read afresh
// at every detection.
#pragma once

#include <memory>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

namespace quarnel::resourcedetectionprocessor::env {

inline constexpr std::string_view kTypeStr = "env";

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);

// The pairs of a variable's text into attrs (cleared on failure).
Error ParseAttributes(std::string_view text, tcommon::Map attrs);

}  // namespace quarnel::resourcedetectionprocessor::env
