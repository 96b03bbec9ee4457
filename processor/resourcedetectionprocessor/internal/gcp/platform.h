// What the gcp detector reads of the environment it runs in: the process
// environment, the Compute Engine metadata server and, for the machine type
// of a Kubernetes Engine node, the Compute Engine API. Each operation
// yields its value or the reason it has none; an unset variable is
// "environment variable %s not set".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/metadataproviders/gcp/metadata.h"

namespace quarnel::resourcedetectionprocessor::gcp {

enum class LocationType { kUndefined = 0, kZone = 1, kRegion = 2 };

enum class Platform {
  kUnknown,
  kBareMetalSolution,
  kKubernetesEngine,
  kCloudFunctions,
  kCloudRun,
  kCloudRunJob,
  kCloudRunWorkerPool,
  kAppEngineStandard,
  kAppEngineFlex,
  kComputeEngine,
};

struct ZoneAndRegion {
  std::string zone;
  std::string region;
};

struct Location {
  std::string location;
  LocationType type = LocationType::kUndefined;
};

struct ManagedInstanceGroup {
  std::string name;
  std::string location;
  LocationType type = LocationType::kUndefined;
};

// ---- the splitters of metadata texts ----

// The zone and the part before its second "-" ("us-central1-a" →
// "us-central1"). Texts: "no zone detected from GCE metadata server",
// "zone was not in the expected format: country-region-zone.  Got %v".
Result<ZoneAndRegion> SplitZone(std::string_view zone);
// One "-": a region, two: a zone. Text: "unrecognized format for cluster
// location: %v".
Result<Location> ParseClusterLocation(std::string_view location);
// projects/<p>/(zones|regions)/<location>/instanceGroupManagers/<name>;
// nothing for another text.
std::optional<ManagedInstanceGroup> ParseCreatedBy(std::string_view created_by);
// The part after the last "/" (all of it without one).
std::string_view LastSegment(std::string_view path);

class PlatformDetector {
 public:
  PlatformDetector(std::shared_ptr<metadataproviders::gcp::MetadataClient> metadata, LookupEnv env,
                   std::shared_ptr<metadataproviders::gcp::InstancesBuilder> instances)
      : metadata_(std::move(metadata)), env_(std::move(env)), instances_(std::move(instances)) {}

  Platform CloudPlatform(const Context& ctx) const;

  Result<ZoneAndRegion> AppEngineFlexAvailabilityZoneAndRegion(const Context& ctx) const {
    return GCEAvailabilityZoneAndRegion(ctx);
  }
  Result<std::string> AppEngineServiceInstance() const { return Env("GAE_INSTANCE"); }
  Result<std::string> AppEngineServiceName() const { return Env("GAE_SERVICE"); }
  Result<std::string> AppEngineServiceVersion() const { return Env("GAE_VERSION"); }
  Result<std::string> AppEngineStandardAvailabilityZone(const Context& ctx) const;
  Result<std::string> AppEngineStandardCloudRegion(const Context& ctx) const { return FaaSCloudRegion(ctx); }
  Result<std::string> BareMetalSolutionCloudRegion() const { return Env("BMS_REGION"); }
  Result<std::string> BareMetalSolutionInstanceID() const { return Env("BMS_INSTANCE_ID"); }
  Result<std::string> BareMetalSolutionProjectID() const { return Env("BMS_PROJECT_ID"); }
  Result<std::string> CloudRunJobExecution() const { return Env("CLOUD_RUN_EXECUTION"); }
  Result<std::string> CloudRunJobTaskIndex() const { return Env("CLOUD_RUN_TASK_INDEX"); }
  Result<std::string> FaaSCloudRegion(const Context& ctx) const;
  Result<std::string> FaaSID(const Context& ctx) const { return Trimmed(ctx, "instance/id"); }
  Result<std::string> FaaSName() const;
  Result<std::string> FaaSVersion() const;
  Result<ZoneAndRegion> GCEAvailabilityZoneAndRegion(const Context& ctx) const;
  Result<std::string> GCEHostID(const Context& ctx) const { return Trimmed(ctx, "instance/id"); }
  Result<std::string> GCEHostName(const Context& ctx) const { return Trimmed(ctx, "instance/name"); }
  Result<std::string> GCEHostType(const Context& ctx) const { return metadata_->Get(ctx, "instance/machine-type"); }
  Result<std::string> GCEInstanceHostname(const Context& ctx) const { return Trimmed(ctx, "instance/hostname"); }
  Result<std::string> GCEInstanceName(const Context& ctx) const { return Trimmed(ctx, "instance/name"); }
  // No group and no error when the instance has none.
  Result<std::optional<ManagedInstanceGroup>> GCEManagedInstanceGroup(const Context& ctx) const;
  Result<Location> GKEAvailabilityZoneOrRegion(const Context& ctx) const;
  Result<std::string> GKEClusterName(const Context& ctx) const {
    return metadata_->Get(ctx, "instance/attributes/cluster-name");
  }
  Result<std::string> GKEHostID(const Context& ctx) const { return Trimmed(ctx, "instance/id"); }
  // The node instance's machine type, from the Compute Engine API.
  Result<std::string> GKEHostType(const Context& ctx) const;
  Result<std::string> ProjectID(const Context& ctx) const { return Trimmed(ctx, "project/project-id"); }

 private:
  Result<std::string> Env(const char* name) const;
  Result<std::string> Trimmed(const Context& ctx, std::string_view item) const;
  Result<std::string> ZoneName(const Context& ctx) const;

  std::shared_ptr<metadataproviders::gcp::MetadataClient> metadata_;
  LookupEnv env_;
  std::shared_ptr<metadataproviders::gcp::InstancesBuilder> instances_;
};

}  // namespace quarnel::resourcedetectionprocessor::gcp
