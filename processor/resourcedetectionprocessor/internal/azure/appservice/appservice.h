// The `azureappservice` detector: an Azure App Service app, told from the process environment
// by the platform's SDK-kind detector; the section switches attributes off.
//
// Texts: "azure app service metadata unavailable" (only with fail_on_missing_metadata); debug line
// "Azure App Service detector: not running on Azure App Service".
#pragma once

#include <memory>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/azure/appservice/resource_attributes.h"
#include "processor/resourcedetectionprocessor/internal/azure/platforms.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::appservice {

inline constexpr std::string_view kTypeStr = "azureappservice";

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

}  // namespace quarnel::resourcedetectionprocessor::appservice
