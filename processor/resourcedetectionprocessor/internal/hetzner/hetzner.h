// The `hetzner` detector: a Hetzner Cloud server, read by the cloud's SDK-kind
// detector through the SDK bridge; the section switches attributes off.
//
// Texts: "hetzner metadata unavailable" (only with fail_on_missing_metadata); debug lines
// "Hetzner metadata unavailable", "Hetzner detector: not running on a Hetzner Cloud server".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"
#include "processor/resourcedetectionprocessor/internal/sdkplatforms/sdkplatforms.h"

namespace quarnel::resourcedetectionprocessor::hetzner {

using internal::ResourceAttributeConfig;

inline constexpr std::string_view kTypeStr = "hetzner";

// One entry per attribute, in key order.
struct ResourceAttributesConfig {
  ResourceAttributeConfig cloud_availability_zone{.enabled = true};
  ResourceAttributeConfig cloud_platform{.enabled = false};
  ResourceAttributeConfig cloud_provider{.enabled = true};
  ResourceAttributeConfig cloud_region{.enabled = true};
  ResourceAttributeConfig host_id{.enabled = true};
  ResourceAttributeConfig host_name{.enabled = true};

  static cfgmap::FieldList<ResourceAttributesConfig> Fields();
};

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
