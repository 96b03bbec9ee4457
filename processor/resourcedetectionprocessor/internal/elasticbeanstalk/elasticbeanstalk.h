// The `elastic_beanstalk` detector: an AWS Elastic Beanstalk environment's
// name, deployment and application version, from the environment file that
// the platform writes on its instances. Two gates move it from the older
// deployment attributes (deployment.environment, service.instance.id) to
// the newer ones (deployment.environment.name, deployment.id).
//
// Texts: "processor.resourcedetection.elasticbeanstalk.DontEmitV0DeploymentConventions
// requires processor.resourcedetection.elasticbeanstalk.EmitV1DeploymentConventions
// to be enabled" (creation); "elasticbeanstalk: %w" (the file cannot be
// opened or read); "elastic_beanstalk metadata unavailable" (no file, only
// with fail_on_missing_metadata); debug line "Elastic Beanstalk detector:
// configuration file unavailable or not running on Elastic Beanstalk".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/elasticbeanstalk/config.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

namespace quarnel::featuregate {
class Gate;
}  // namespace quarnel::featuregate

namespace quarnel::resourcedetectionprocessor::elasticbeanstalk {

inline constexpr std::string_view kTypeStr = "elastic_beanstalk";

const featuregate::Gate& DontEmitV0DeploymentConventionsGate();
const featuregate::Gate& EmitV1DeploymentConventionsGate();

// The members of the environment file that the detector reads.
struct EnvironmentFile {
  int64_t deployment_id = 0;
  std::string environment_name{};
  std::string version_label{};
};

// Members match without regard to case, others are ignored, an absent or
// null member keeps its zero value. Fails with the decoder's error.
Result<EnvironmentFile> DecodeEnvironmentFile(std::string_view json);
// Nothing when the file does not exist; "elasticbeanstalk: %w" when it
// cannot be read or is larger than 1 MiB.
Result<std::optional<EnvironmentFile>> ReadEnvironmentFile(const std::string& path);

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
Result<std::shared_ptr<internal::Detector>> NewDetectorWithConfig(Logger logger, const Config& cfg,
                                                                  bool fail_on_missing_metadata);

}  // namespace quarnel::resourcedetectionprocessor::elasticbeanstalk
