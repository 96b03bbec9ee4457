/*
 * Decides which Google Cloud platform the process runs on and answers single questions about it,
 * such as its zone, region or machine type. Answers come from the env_ lookup, from metadata_ or,
 * for a cluster node's machine type, from a client that instances_ builds. The free functions take
 * metadata texts apart without any I/O; the PlatformDetector methods fetch a text, hand a failed
 * fetch's error back as it is, and otherwise pass the text on. Nothing is cached here, so each
 * call reads its sources again.
 */
#include "processor/resourcedetectionprocessor/internal/gcp/platform.h"

#include <re2/re2.h>

#include <algorithm>

namespace quarnel::resourcedetectionprocessor::gcp {

namespace {

// The result is a view into s, so a caller has to copy it while the text behind s is alive.
// Whitespace alone gives an empty view.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

Result<ZoneAndRegion> SplitZone(std::string_view zone) {
  if (zone.empty()) return Error::New("no zone detected from GCE metadata server");
  const size_t first = zone.find('-');
  // A missing first dash is carried on as npos, so the one check below covers no dash and a single
  // dash. In "europe-west4-b" the dashes are at 6 and 12, and the first 12 characters are the
  // region.
  const size_t second = first == std::string_view::npos ? first : zone.find('-', first + 1);
  if (second == std::string_view::npos) {
    return Error::New("zone was not in the expected format: country-region-zone.  Got " + std::string(zone));
  }
  return ZoneAndRegion{.zone = std::string(zone), .region = std::string(zone.substr(0, second))};
}

Result<Location> ParseClusterLocation(std::string_view location) {
  // Just the dashes are counted; the parts between them are not checked. An empty text has none
  // and ends in the error.
  switch (std::count(location.begin(), location.end(), '-')) {
    case 1: return Location{.location = std::string(location), .type = LocationType::kRegion};
    case 2: return Location{.location = std::string(location), .type = LocationType::kZone};
    default: return Error::New("unrecognized format for cluster location: " + std::string(location));
  }
}

std::optional<ManagedInstanceGroup> ParseCreatedBy(std::string_view created_by) {
  // Built once, on the first call. The project part must be present but is not captured, so the
  // three groups line up with kind, location and name.
  static const RE2 kPattern("^projects/[^/]+/(zones|regions)/([^/]+)/instanceGroupManagers/([^/]+)$");
  std::string kind, location, name;
  if (!RE2::FullMatch(created_by, kPattern, &kind, &location, &name)) return std::nullopt;
  return ManagedInstanceGroup{
      .name = name, .location = location, .type = kind == "zones" ? LocationType::kZone : LocationType::kRegion};
}

std::string_view LastSegment(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Result<std::string> PlatformDetector::Env(const char* name) const {
  std::optional<std::string> v = env_(name);
  // Only an unset variable is an error; one set to an empty text yields that empty text.
  if (!v) return Error::New(std::string("environment variable ") + name + " not set");
  return std::move(*v);
}

Result<std::string> PlatformDetector::Trimmed(const Context& ctx, std::string_view item) const {
  Result<std::string> v = metadata_->Get(ctx, item);
  if (!v.ok()) return v.error();
  // Copied because Trim returns a view into v, which ends with this call.
  return std::string(Trim(*v));
}

Result<std::string> PlatformDetector::ZoneName(const Context& ctx) const {
  Result<std::string> zone = metadata_->Get(ctx, "instance/zone");
  if (!zone.ok()) return zone.error();
  // The metadata value is a path: "projects/123/zones/us-east1-b" becomes "us-east1-b".
  return std::string(LastSegment(Trim(*zone)));
}

Platform PlatformDetector::CloudPlatform(const Context& ctx) const {
  auto set = [this](const char* name) { return env_(name).has_value(); };
  auto non_empty = [this](const char* name) {
    std::optional<std::string> v = env_(name);
    return v && !v->empty();
  };
  // The order of the checks decides when several would match. These three variables must also be
  // non-empty, while most checks below accept a variable that is merely set.
  if (non_empty("BMS_PROJECT_ID") && non_empty("BMS_REGION") && non_empty("BMS_INSTANCE_ID")) {
    return Platform::kBareMetalSolution;
  }
  // The metadata request is made only when the variable is set. A failed request is not reported;
  // the checks just go on.
  if (set("KUBERNETES_SERVICE_HOST") && metadata_->Get(ctx, "instance/attributes/cluster-location").ok()) {
    return Platform::kKubernetesEngine;
  }
  if (set("FUNCTION_TARGET")) return Platform::kCloudFunctions;
  if (set("K_CONFIGURATION")) return Platform::kCloudRun;
  if (set("CLOUD_RUN_JOB")) return Platform::kCloudRunJob;
  if (set("CLOUD_RUN_WORKER_POOL")) return Platform::kCloudRunWorkerPool;
  if (env_("GAE_ENV") == std::optional<std::string>("standard")) return Platform::kAppEngineStandard;
  if (set("GAE_SERVICE")) return Platform::kAppEngineFlex;
  // Comes last because it asks only for a machine type: a process that also has GAE_SERVICE set
  // must already have been reported as kAppEngineFlex.
  if (metadata_->Get(ctx, "instance/machine-type").ok()) return Platform::kComputeEngine;
  return Platform::kUnknown;
}

Result<std::string> PlatformDetector::AppEngineStandardAvailabilityZone(const Context& ctx) const {
  return ZoneName(ctx);
}

Result<std::string> PlatformDetector::FaaSCloudRegion(const Context& ctx) const {
  Result<std::string> region = metadata_->Get(ctx, "instance/region");
  if (!region.ok()) return region.error();
  return std::string(LastSegment(*region));
}

Result<std::string> PlatformDetector::FaaSName() const {
  // The first variable that is set wins, even if its value is empty.
  for (const char* name : {"K_SERVICE", "CLOUD_RUN_JOB", "CLOUD_RUN_WORKER_POOL"}) {
    if (std::optional<std::string> v = env_(name)) return std::move(*v);
  }
  return Error::New("environment variable K_SERVICE not set");
}

Result<std::string> PlatformDetector::FaaSVersion() const {
  for (const char* name : {"CLOUD_RUN_REVISION", "K_REVISION"}) {
    if (std::optional<std::string> v = env_(name)) return std::move(*v);
  }
  return Error::New("environment variable CLOUD_RUN_REVISION not set");
}

Result<ZoneAndRegion> PlatformDetector::GCEAvailabilityZoneAndRegion(const Context& ctx) const {
  Result<std::string> zone = ZoneName(ctx);
  if (!zone.ok()) return zone.error();
  return SplitZone(*zone);
}

Result<std::optional<ManagedInstanceGroup>> PlatformDetector::GCEManagedInstanceGroup(const Context& ctx) const {
  Result<std::string> created_by = metadata_->Get(ctx, "instance/attributes/created-by");
  if (!created_by.ok()) {
    // An undefined attribute is a normal answer, given as success with an empty optional. Other
    // errors go to the caller.
    if (metadataproviders::gcp::IsNotDefined(created_by.error())) return std::optional<ManagedInstanceGroup>();
    return created_by.error();
  }
  return ParseCreatedBy(*created_by);
}

Result<Location> PlatformDetector::GKEAvailabilityZoneOrRegion(const Context& ctx) const {
  Result<std::string> location = metadata_->Get(ctx, "instance/attributes/cluster-location");
  if (!location.ok()) return location.error();
  return ParseClusterLocation(*location);
}

Result<std::string> PlatformDetector::GKEHostType(const Context& ctx) const {
  Result<std::string> project = ProjectID(ctx);
  if (!project.ok()) return project.error();
  Result<std::string> zone = ZoneName(ctx);
  if (!zone.ok()) return zone.error();
  Result<std::string> name = GCEInstanceName(ctx);
  if (!name.ok()) return name.error();
  // The client is built only after project, zone and name are known, so a failed metadata read
  // costs no API call.
  Result<std::unique_ptr<metadataproviders::gcp::InstancesAPI>> api = instances_->BuildClient(ctx);
  if (!api.ok()) return api.error();
  // The outcome is held in inst so that the client is closed on success and failure alike before
  // the error is examined.
  Result<metadataproviders::gcp::Instance> inst = (*api)->Get(ctx,
                                                              {.project = *project, .zone = *zone, .instance = *name});
  (void)(*api)->Close();
  if (!inst.ok()) return inst.error();
  return std::string(LastSegment(inst->machine_type));
}

}  // namespace quarnel::resourcedetectionprocessor::gcp
