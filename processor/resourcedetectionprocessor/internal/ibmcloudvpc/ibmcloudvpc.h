// The `ibmcloud_vpc` detector: an IBM Cloud virtual server instance in a VPC, read by the cloud's SDK-kind
// detector through the SDK bridge; the section switches attributes off.
//
// Texts: "ibmcloud vpc metadata unavailable" (only with fail_on_missing_metadata); debug lines
// "IBM Cloud VPC metadata not available", "IBM Cloud VPC detector: metadata unavailable or not running on a VPC
// instance".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/ibmcloudvpc/resource_attributes.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"
#include "processor/resourcedetectionprocessor/internal/sdkplatforms/sdkplatforms.h"

namespace quarnel::resourcedetectionprocessor::ibmcloudvpc {

inline constexpr std::string_view kTypeStr = "ibmcloud_vpc";

struct Config {
  std::string protocol = "http";
  std::string host = std::string(sdkplatforms::kIBMCloudVPCHost);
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

}  // namespace quarnel::resourcedetectionprocessor::ibmcloudvpc
