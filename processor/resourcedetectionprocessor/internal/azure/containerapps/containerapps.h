// The `azurecontainerapps` detector: an Azure Container Apps replica, told from the process environment
// by the platform's SDK-kind detector; the section switches attributes off.
//
// Texts: "azure container apps metadata unavailable" (only with fail_on_missing_metadata).
#pragma once

#include <memory>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/azure/platforms.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::containerapps {

using internal::ResourceAttributeConfig;

inline constexpr std::string_view kTypeStr = "azurecontainerapps";

// One entry per attribute, in key order.
struct ResourceAttributesConfig {
  ResourceAttributeConfig azure_container_app_instance_id{.enabled = true};
  ResourceAttributeConfig cloud_platform{.enabled = true};
  ResourceAttributeConfig cloud_provider{.enabled = true};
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

}  // namespace quarnel::resourcedetectionprocessor::containerapps
