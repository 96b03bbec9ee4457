// The `ecs` detector: the ECS task the agent's container belongs to (on EC2
// instances or Fargate), its cluster, account and region, and the awslogs
// log groups and streams of the task's other running containers, all from
// the task metadata endpoint. Both requests are bound to the detection's
// deadline.
//
// Texts: "unable to create task metadata provider: %w" (creation); "ecs
// metadata unavailable: no task metadata endpoint detected" (only with
// fail_on_missing_metadata); "unable to fetch task metadata: %w"; "ecs
// container metadata unavailable: %w" (only with fail_on_missing_metadata).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/aws/ecsutil/ecsutil.h"
#include "processor/resourcedetectionprocessor/internal/ecs/config.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

namespace quarnel::resourcedetectionprocessor::ecs {

inline constexpr std::string_view kTypeStr = "ecs";

struct TaskARNParts {
  std::string region{};
  std::string account{};
  std::string task_id{};
};
// arn:<partition>:ecs:<region>:<account>:task/<cluster>/<id>; all empty for
// fewer than six ":"-separated parts.
TaskARNParts ParseTaskARN(std::string_view arn);
// cluster unchanged when it holds ":", else
// arn:aws:ecs:<region>:<account>:cluster/<cluster>.
std::string ConstructClusterArn(std::string_view cluster, std::string_view region, std::string_view account);
std::string ConstructLogStreamArn(std::string_view group_arn, std::string_view stream);

struct LogData {
  std::vector<std::string> group_names{};
  std::vector<std::string> group_arns{};
  std::vector<std::string> stream_names{};
  std::vector<std::string> stream_arns{};
};
// The awslogs data of the task's running normal containers other than self.
LogData ValidLogData(const std::vector<aws::ecsutil::ContainerMetadata>& containers,
                     const aws::ecsutil::ContainerMetadata& self, std::string_view account);

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
// provider null: not in an ECS task.
std::shared_ptr<internal::Detector> NewDetectorWithProvider(const Config& cfg,
                                                            std::shared_ptr<aws::ecsutil::MetadataProvider> provider,
                                                            bool fail_on_missing_metadata);
// The endpoint from env.
Result<std::shared_ptr<internal::Detector>> NewDetectorWithEnv(const component::CreateSettings& set, const Config& cfg,
                                                               bool fail_on_missing_metadata, const LookupEnv& env);

}  // namespace quarnel::resourcedetectionprocessor::ecs
