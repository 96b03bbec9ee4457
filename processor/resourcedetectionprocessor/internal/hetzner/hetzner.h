// The `hetzner` detector: a Hetzner Cloud server, read by the cloud's SDK-kind
// detector through the SDK bridge; the section switches attributes off.
//
// Texts: "hetzner metadata unavailable" (only with fail_on_missing_metadata); debug lines
// "Hetzner metadata unavailable", "Hetzner detector: not running on a Hetzner Cloud server".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/hetzner/resource_attributes.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"
#include "processor/resourcedetectionprocessor/internal/sdkplatforms/sdkplatforms.h"

namespace quarnel::resourcedetectionprocessor::hetzner {

inline constexpr std::string_view kTypeStr = "hetzner";

struct Config {
  std::string endpoint = "http://169.254.169.254";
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

}  // namespace quarnel::resourcedetectionprocessor::hetzner
