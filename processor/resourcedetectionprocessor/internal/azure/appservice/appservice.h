// The `azureappservice` detector: an Azure App Service app, told from the process environment
// by the platform's SDK-kind detector; the section switches attributes off.
//
// Texts: "azure app service metadata unavailable" (only with fail_on_missing_metadata); debug line
// "Azure App Service detector: not running on Azure App Service".
#pragma once

#include <memory>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/azure/platforms.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::appservice {

using internal::ResourceAttributeConfig;

inline constexpr std::string_view kTypeStr = "azureappservice";

// One entry per attribute, in key order.
struct ResourceAttributesConfig {
  ResourceAttributeConfig azure_app_service_instance_id{.enabled = true};
  ResourceAttributeConfig azure_resource_group_name{.enabled = true};
  ResourceAttributeConfig cloud_account_id{.enabled = true};
  ResourceAttributeConfig cloud_platform{.enabled = true};
  ResourceAttributeConfig cloud_provider{.enabled = true};
  ResourceAttributeConfig cloud_region{.enabled = true};
  ResourceAttributeConfig cloud_resource_id{.enabled = true};
  ResourceAttributeConfig deployment_environment_name{.enabled = true};
  ResourceAttributeConfig service_name{.enabled = true};

  static cfgmap::FieldList<ResourceAttributesConfig> Fields();
};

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
