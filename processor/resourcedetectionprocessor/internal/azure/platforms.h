// The Azure platforms other than a plain virtual machine that are told from
// the process environment alone (App Service, Functions, Container Apps):
// their resource detectors of the SDK kind, and the detector that runs one
// through the SDK bridge and keeps the attributes its section switches on.
//
//   auto d = NewBridgedDetector(logger, NewFunctionsResourceDetector(env), remove, fail,
//                               "Azure Functions detector: not running on Azure Functions",
//                               "azure functions metadata unavailable");
//
// The SDK detectors state kSDKSchemaURL; a missing instance variable is a
// partial resource ("partial resource: WEBSITE_INSTANCE_ID not set").
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/env.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"
#include "processor/resourcedetectionprocessor/internal/sdkbridge/sdkbridge.h"

namespace quarnel::resourcedetectionprocessor::azureplatforms {

inline constexpr std::string_view kSDKSchemaURL = "https://opentelemetry.io/schemas/1.43.0";

std::unique_ptr<sdkbridge::SdkDetector> NewAppServiceResourceDetector(LookupEnv env);
std::unique_ptr<sdkbridge::SdkDetector> NewFunctionsResourceDetector(LookupEnv env);
std::unique_ptr<sdkbridge::SdkDetector> NewContainerAppsResourceDetector(LookupEnv env);

// Removes the attributes that a section's settings switch off.
using RemoveDisabled = std::function<void(tcommon::Resource)>;

// Off the platform: the debug line miss_log (none when empty), then an
// empty result, or the error miss_error under fail_on_missing_metadata.
std::shared_ptr<internal::Detector> NewBridgedDetector(Logger logger, std::unique_ptr<sdkbridge::SdkDetector> sdk,
                                                       RemoveDisabled remove, bool fail_on_missing_metadata,
                                                       std::string_view miss_log, std::string_view miss_error);

}  // namespace quarnel::resourcedetectionprocessor::azureplatforms
