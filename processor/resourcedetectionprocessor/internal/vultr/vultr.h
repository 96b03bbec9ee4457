// The `vultr` detector: a Vultr instance, read by the cloud's SDK-kind
// detector through the SDK bridge; the section switches attributes off.
//
// Texts: "vultr metadata unavailable" (only with fail_on_missing_metadata); debug lines
// "Vultr metadata unavailable", "Vultr detector: metadata unavailable or not running on a Vultr instance".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"
#include "processor/resourcedetectionprocessor/internal/sdkplatforms/sdkplatforms.h"
#include "processor/resourcedetectionprocessor/internal/vultr/resource_attributes.h"

namespace quarnel::resourcedetectionprocessor::vultr {

inline constexpr std::string_view kTypeStr = "vultr";

struct Config {
  std::string endpoint = "http://169.254.169.254";
  bool fail_on_missing_metadata = false;  // deprecated: the processor's flag
  ResourceAttributesConfig resource_attributes{};

  static cfgmap::FieldList<Config> Fields();
};

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
// src: the client (and clock) to use; the section's addresses are put in.
Result<std::shared_ptr<internal::Detector>> NewDetectorWithSource(Logger logger, const Config& cfg,
                                                                  bool fail_on_missing_metadata,
                                                                  sdkplatforms::Source src);

}  // namespace quarnel::resourcedetectionprocessor::vultr
