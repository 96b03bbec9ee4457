// The `lambda` detector: an AWS Lambda function's identity, memory size,
// region and log group and stream, from the variables the Lambda runtime
// sets. It makes no request and reads no file.
//
// Texts: "lambda metadata unavailable: AWS_LAMBDA_FUNCTION_NAME env var not
// set" (only with fail_on_missing_metadata); debug line "Unable to identify
// AWS Lambda environment".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/env.h"
#include "processor/resourcedetectionprocessor/internal/lambda/config.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

namespace quarnel::resourcedetectionprocessor::lambda {

inline constexpr std::string_view kTypeStr = "lambda";

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
// The same over another environment.
std::shared_ptr<internal::Detector> NewDetectorWithEnv(Logger logger, const Config& cfg, bool fail_on_missing_metadata,
                                                       LookupEnv env);

}  // namespace quarnel::resourcedetectionprocessor::lambda
