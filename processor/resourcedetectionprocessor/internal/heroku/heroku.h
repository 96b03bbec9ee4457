// The `heroku` detector: a dyno's and its release's identity from Heroku's
// environment variables; it reads nothing else.
//
// Texts: "heroku metadata unavailable: HEROKU_DYNO_ID and HEROKU_APP_ID env
// vars not set" (only with fail_on_missing_metadata); debug lines "Heroku
// metadata is missing. Please check metadata is enabled.", "Partial Heroku
// metadata is missing. Please check metadata is supported.".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/env.h"
#include "processor/resourcedetectionprocessor/internal/heroku/config.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

namespace quarnel::resourcedetectionprocessor::heroku {

inline constexpr std::string_view kTypeStr = "heroku";
inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.40.0";

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
// The same over another environment.
std::shared_ptr<internal::Detector> NewDetectorWithEnv(Logger logger, const Config& cfg, bool fail_on_missing_metadata,
                                                       LookupEnv env);

}  // namespace quarnel::resourcedetectionprocessor::heroku
