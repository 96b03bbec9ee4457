// The ECS task metadata endpoint: where it is (version 4, then version 3,
// from the container's environment), and the task's and the calling
// container's metadata read from it. Every request is bound to the
// caller's context and its answer to 1 MiB.
//
//   Result<std::shared_ptr<MetadataProvider>> p = NewDetectedTaskMetadataProvider(set, ProcessEnv);
//   Result<TaskMetadata> task = (*p)->FetchTaskMetadata(ctx);
//
// Texts: "no valid endpoint for environment variable %s: %w" (an
// ErrNoTaskMetadataEndpointDetected), "endpoint is empty", "request GET %s
// failed - %q", "encountered unexpected error reading response from ECS
// Task Metadata Endpoint: %w", "encountered unexpected error reading
// response from ECS Container Metadata Endpoint: %w".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/error.h"

namespace quarnel::confighttp {
class Client;
}  // namespace quarnel::confighttp

namespace quarnel::component {
struct TelemetrySettings;
}  // namespace quarnel::component

namespace quarnel::aws::ecsutil {

inline constexpr const char* kEndpointV4Var = "ECS_CONTAINER_METADATA_URI_V4";
inline constexpr const char* kEndpointV3Var = "ECS_CONTAINER_METADATA_URI";

// No usable endpoint: its text is the wrapped error's; missing_version is
// the version (4 or 3) whose variable was missing or invalid.
class ErrNoTaskMetadataEndpointDetected final : public ErrorBase {
 public:
  ErrNoTaskMetadataEndpointDetected(Error err, int missing_version)
      : err_(std::move(err)), missing_version_(missing_version) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<Error> Unwrap() const override { return {err_}; }
  int MissingVersion() const { return missing_version_; }

 private:
  Error err_;
  int missing_version_;
};

// The trimmed text when it is an absolute URI or an absolute path.
Result<std::string> ValidateEndpoint(std::string_view endpoint);
Result<std::string> GetTMEV4FromEnv(const LookupEnv& env);
Result<std::string> GetTMEV3FromEnv(const LookupEnv& env);
// Version 4 when it works, else the version 3 result.
Result<std::string> GetTMEFromEnv(const LookupEnv& env);

struct Limits {
  std::optional<double> cpu{};
  std::optional<uint64_t> memory{};
};

struct LogOptions {
  std::string log_group{};  // awslogs-group
  std::string region{};     // awslogs-region
  std::string stream{};     // awslogs-stream
};

struct Network {
  std::vector<std::string> ipv4_addresses{};
  std::string network_mode{};
};

struct ContainerMetadata {
  std::string container_arn{};
  std::string container_name{};  // Name
  std::string created_at{};
  std::string docker_id{};
  std::string docker_name{};
  std::optional<int64_t> exit_code{};
  std::string finished_at{};
  std::string image{};
  std::string image_id{};
  std::string known_status{};
  std::map<std::string, std::string> labels{};
  Limits limits{};
  std::string log_driver{};
  LogOptions log_options{};
  std::vector<Network> networks{};
  std::string started_at{};
  std::string type{};
};

struct EphemeralStorageMetrics {
  int64_t utilized = 0;
  int64_t reserved = 0;
};

struct TaskMetadata {
  std::string availability_zone{};
  std::string cluster{};
  std::vector<ContainerMetadata> containers{};
  EphemeralStorageMetrics ephemeral_storage_metrics{};
  std::string family{};
  std::string known_status{};
  std::string launch_type{};
  Limits limits{};
  std::string pull_started_at{};
  std::string pull_stopped_at{};
  std::string revision{};
  std::string service_name{};
  std::string task_arn{};
};

// Members match fields without regard to case; unknown members are
// ignored, absent and null ones leave the field empty; a member of another
// kind is an error naming it.
Result<TaskMetadata> DecodeTaskMetadata(std::string_view json);
Result<ContainerMetadata> DecodeContainerMetadata(std::string_view json);

class MetadataProvider {
 public:
  virtual ~MetadataProvider() = default;
  // The endpoint itself: the calling container.
  virtual Result<ContainerMetadata> FetchContainerMetadata(const Context& ctx) = 0;
  // The endpoint followed by "/task".
  virtual Result<TaskMetadata> FetchTaskMetadata(const Context& ctx) = 0;
};

// Over the given client (no extension, no time-out of its own: the
// caller's context bounds each request).
std::shared_ptr<MetadataProvider> NewTaskMetadataProvider(std::string endpoint,
                                                          std::shared_ptr<confighttp::Client> client);
// The endpoint from env, over a client with the default settings.
Result<std::shared_ptr<MetadataProvider>> NewDetectedTaskMetadataProvider(const component::TelemetrySettings& set,
                                                                          const LookupEnv& env);

}  // namespace quarnel::aws::ecsutil
