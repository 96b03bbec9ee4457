// The `azurecontainerapps` detector: an Azure Container Apps replica, told from the process environment
// by the platform's SDK-kind detector; the section switches attributes off.
//
// Texts: "azure container apps metadata unavailable" (only with fail_on_missing_metadata).
#pragma once

#include <memory>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/azure/containerapps/resource_attributes.h"
#include "processor/resourcedetectionprocessor/internal/azure/platforms.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::containerapps {

inline constexpr std::string_view kTypeStr = "azurecontainerapps";

struct Config {
  ResourceAttributesConfig resource_attributes{};

  static cfgmap::FieldList<Config> Fields();
};

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
// The same over another environment.
std::shared_ptr<internal::Detector> NewDetectorWithEnv(Logger logger, const Config& cfg, bool fail_on_missing_metadata,
                                                       LookupEnv env);

}  // namespace quarnel::resourcedetectionprocessor::containerapps
