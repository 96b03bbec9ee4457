/*
 * Works out from the environment and the metadata server which Google Cloud platform the process
 * runs on, and turns that into resource attributes. Detect takes a lock, picks one platform branch
 * and fills the builder, while most failed readings are gathered in an error list instead of
 * stopping the run. Finish, or ComputeEngine on its own path, then emits the resource and lets the
 * fail flag decide whether the gathered errors replace it. Labels come last and are written
 * straight into the emitted resource. NewDetector wires the real clients and hands them to
 * NewDetectorWithSources, which compiles the label patterns before a detector exists.
 */
#include "processor/resourcedetectionprocessor/internal/gcp/gcp.h"

#include <re2/re2.h>

#include <cstdlib>

#include "internal/metadataproviders/gcp/credentials.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "processor/resourcedetectionprocessor/internal/providerdetector.h"

namespace quarnel::resourcedetectionprocessor::gcp {

namespace {

using namespace std::chrono_literals;
namespace mp = metadataproviders::gcp;

// The search is unanchored, so the pattern "team" also finds the key "my-team", while "^env$"
// finds "env" alone. An empty pattern list matches nothing.
bool Match(const std::vector<std::unique_ptr<RE2>>& patterns, std::string_view text) {
  for (const std::unique_ptr<RE2>& re : patterns) {
    if (RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

// The provider is the metadata server's client.
class Detector final : public internal::BuilderDetector<ResourceBuilder, ResourceAttributesConfig, mp::MetadataClient> {
 public:
  // Members initialise in declaration order, so detector_ receives src.instances before
  // gce_client_builder_ moves it away. Declaring gce_client_builder_ ahead of detector_ would hand
  // detector_ an empty pointer.
  Detector(Logger logger, const Config& cfg, bool fail, Sources src, std::vector<std::unique_ptr<RE2>> labels)
      : BuilderDetector(std::move(logger), cfg.resource_attributes, fail, src.metadata),
        detector_(src.metadata, src.env, src.instances),
        label_key_regexes_(std::move(labels)),
        gce_client_builder_(std::move(src.instances)) {}

  Result<internal::Detected> Detect(const Context& ctx) override {
    std::lock_guard<std::mutex> lock(mu_);
    // ComputeEngine can return successfully with errors still in the list when the flag is off, so
    // each run has to start by dropping what the last one left.
    errs_.clear();
    const PlatformDetector& d = detector_;
    // Checked first because it needs no request: a Bare Metal Solution host is settled before the
    // metadata server is asked.
    if (OnBareMetalSolution()) {
      rb_.SetCloudProvider("gcp");
      From(&ResourceBuilder::SetCloudAccountID, d.BareMetalSolutionProjectID());
      rb_.SetCloudPlatform("gcp_bare_metal_solution");
      From(&ResourceBuilder::SetHostName, d.BareMetalSolutionInstanceID());
      From(&ResourceBuilder::SetCloudRegion, d.BareMetalSolutionCloudRegion());
      return Finish();
    }
    // Returns before the builder is touched and without going through Finish, so being off Google
    // Cloud cannot become an error.
    if (!provider_->OnGCE(ctx)) return internal::Detected{};
    rb_.SetCloudProvider("gcp");
    From(&ResourceBuilder::SetCloudAccountID, d.ProjectID(ctx));
    switch (d.CloudPlatform(ctx)) {
      case Platform::kKubernetesEngine: {
        rb_.SetCloudPlatform("gcp_kubernetes_engine");
        ZoneOrRegion(d.GKEAvailabilityZoneOrRegion(ctx));
        From(&ResourceBuilder::SetK8SClusterName, d.GKEClusterName(ctx));
        From(&ResourceBuilder::SetHostID, d.GKEHostID(ctx));
        Fallible("host.name", &ResourceBuilder::SetHostName, d.GCEHostName(ctx));
        // The setting is tested before the call because arguments are evaluated before Fallible
        // runs. Moving the test into Fallible would still pay for the host type lookup.
        if (ra_.host_type.enabled) Fallible("host.type", &ResourceBuilder::SetHostType, d.GKEHostType(ctx));
        break;
      }
      // Returns directly instead of breaking to Finish, since labels have to be added after the
      // resource is emitted.
      case Platform::kComputeEngine: return ComputeEngine(ctx);
      case Platform::kCloudRun:
      case Platform::kCloudRunWorkerPool:
        rb_.SetCloudPlatform("gcp_cloud_run");
        From(&ResourceBuilder::SetFaaSName, d.FaaSName());
        From(&ResourceBuilder::SetFaaSVersion, d.FaaSVersion());
        From(&ResourceBuilder::SetFaaSInstance, d.FaaSID(ctx));
        From(&ResourceBuilder::SetCloudRegion, d.FaaSCloudRegion(ctx));
        break;
      // Jobs share the platform value of services and worker pools but set no version. They report
      // the execution and the task index instead.
      case Platform::kCloudRunJob:
        rb_.SetCloudPlatform("gcp_cloud_run");
        From(&ResourceBuilder::SetFaaSName, d.FaaSName());
        From(&ResourceBuilder::SetCloudRegion, d.FaaSCloudRegion(ctx));
        From(&ResourceBuilder::SetFaaSInstance, d.FaaSID(ctx));
        From(&ResourceBuilder::SetGCPCloudRunJobExecution, d.CloudRunJobExecution());
        From(&ResourceBuilder::SetGCPCloudRunJobTaskIndex, d.CloudRunJobTaskIndex());
        break;
      case Platform::kCloudFunctions:
        rb_.SetCloudPlatform("gcp_cloud_functions");
        From(&ResourceBuilder::SetFaaSName, d.FaaSName());
        From(&ResourceBuilder::SetFaaSVersion, d.FaaSVersion());
        From(&ResourceBuilder::SetFaaSInstance, d.FaaSID(ctx));
        From(&ResourceBuilder::SetCloudRegion, d.FaaSCloudRegion(ctx));
        break;
      case Platform::kAppEngineStandard:
        rb_.SetCloudPlatform("gcp_app_engine");
        From(&ResourceBuilder::SetFaaSName, d.AppEngineServiceName());
        From(&ResourceBuilder::SetFaaSVersion, d.AppEngineServiceVersion());
        From(&ResourceBuilder::SetFaaSInstance, d.AppEngineServiceInstance());
        From(&ResourceBuilder::SetCloudAvailabilityZone, d.AppEngineStandardAvailabilityZone(ctx));
        From(&ResourceBuilder::SetCloudRegion, d.AppEngineStandardCloudRegion(ctx));
        break;
      case Platform::kAppEngineFlex:
        rb_.SetCloudPlatform("gcp_app_engine");
        ZoneAndRegion(d.AppEngineFlexAvailabilityZoneAndRegion(ctx));
        From(&ResourceBuilder::SetFaaSName, d.AppEngineServiceName());
        From(&ResourceBuilder::SetFaaSVersion, d.AppEngineServiceVersion());
        From(&ResourceBuilder::SetFaaSInstance, d.AppEngineServiceInstance());
        break;
      // Nothing more is set here, so an unknown platform still yields the provider and, if it
      // could be read, the account ID.
      case Platform::kBareMetalSolution:
      case Platform::kUnknown: break;
    }
    return Finish();
  }

 private:
  using Setter = void (ResourceBuilder::*)(std::string_view);

  // All three values must be present and non-empty; one empty value sends Detect on to the
  // metadata server. The ok() tests stand first in the chain because an error result must not be
  // dereferenced.
  bool OnBareMetalSolution() const {
    Result<std::string> project = detector_.BareMetalSolutionProjectID();
    Result<std::string> region = detector_.BareMetalSolutionCloudRegion();
    Result<std::string> instance = detector_.BareMetalSolutionInstanceID();
    return project.ok() && region.ok() && instance.ok() && !project->empty() && !region->empty() && !instance->empty();
  }

  // Sets the attribute, or records the error and leaves the attribute unset. The reading has
  // already happened by the time this runs, so an attribute that is disabled in the configuration
  // can still add an error and fail the detection under the flag.
  void From(Setter set, const Result<std::string>& v) {
    if (!v.ok()) {
      errs_.push_back(v.error());
      return;
    }
    (rb_.*set)(*v);
  }

  // Like From, but a failure is logged and never reaches errs_, so it cannot fail the detection
  // even under the flag.
  void Fallible(std::string_view key, Setter set, const Result<std::string>& v) {
    if (!v.ok()) {
      logger_.Info("Fallible detector failed. This attribute will not be available.",
                   {{"key", std::string(key)}, ErrorField(v.error())});
      return;
    }
    (rb_.*set)(*v);
  }

  // One reading supplies both attributes, so a failure leaves both unset and counts as a single
  // error.
  void ZoneAndRegion(const Result<gcp::ZoneAndRegion>& v) {
    if (!v.ok()) {
      errs_.push_back(v.error());
      return;
    }
    rb_.SetCloudAvailabilityZone(v->zone);
    rb_.SetCloudRegion(v->region);
  }

  void ZoneOrRegion(const Result<Location>& v) {
    if (!v.ok()) {
      errs_.push_back(v.error());
      return;
    }
    switch (v->type) {
      case LocationType::kZone: {
        rb_.SetCloudAvailabilityZone(v->location);
        // Cutting at the last dash derives the region from the zone: in "us-central1-c" the dash
        // is at index 11, which leaves "us-central1". A zone without a dash sets no region.
        const size_t dash = v->location.rfind('-');
        if (dash != std::string::npos) rb_.SetCloudRegion(std::string_view(v->location).substr(0, dash));
        break;
      }
      case LocationType::kRegion: rb_.SetCloudRegion(v->location); break;
      default:
        errs_.push_back(
            Error::New("location must be zone or region. Got " + std::to_string(static_cast<int>(v->type))));
    }
  }

  void ManagedInstanceGroup(const Result<std::optional<gcp::ManagedInstanceGroup>>& v) {
    if (!v.ok()) {
      errs_.push_back(v.error());
      return;
    }
    // No value means the instance has no recognised group. That is a normal state and adds no
    // error.
    if (!v->has_value()) return;
    const gcp::ManagedInstanceGroup& g = **v;
    if (!g.name.empty()) rb_.SetGCPGCEInstanceGroupManagerName(g.name);
    // The location is the group's own and may differ from the instance's: a group in europe-west1
    // is reported as such for an instance in us-central1-a. At most one of the two attributes is
    // set.
    if (g.type == LocationType::kZone) rb_.SetGCPGCEInstanceGroupManagerZone(g.location);
    if (g.type == LocationType::kRegion) rb_.SetGCPGCEInstanceGroupManagerRegion(g.location);
  }

  Result<internal::Detected> ComputeEngine(const Context& ctx) {
    const PlatformDetector& d = detector_;
    rb_.SetCloudPlatform("gcp_compute_engine");
    ZoneAndRegion(d.GCEAvailabilityZoneAndRegion(ctx));
    From(&ResourceBuilder::SetHostType, d.GCEHostType(ctx));
    From(&ResourceBuilder::SetHostID, d.GCEHostID(ctx));
    From(&ResourceBuilder::SetHostName, d.GCEHostName(ctx));
    From(&ResourceBuilder::SetGCPGCEInstanceHostname, d.GCEInstanceHostname(ctx));
    From(&ResourceBuilder::SetGCPGCEInstanceName, d.GCEInstanceName(ctx));
    ManagedInstanceGroup(d.GCEManagedInstanceGroup(ctx));
    internal::Detected out = Emit(kSchemaURL);
    // Under the flag a failed reading ends the run here, before any label request is made.
    if (!errs_.empty() && fail_on_missing_metadata_) return Joined();
    // Labels go into the resource after Emit, so the per-attribute settings do not filter them and
    // they appear even with every attribute disabled.
    if (!label_key_regexes_.empty()) AddLabels(ctx, *out.resource);
    return out;
  }

  // Adds the matching labels to the caller's resource through the handle passed by value. Labels
  // are best effort: each failure ends in a warning and an early return, and the attributes
  // already emitted stay.
  void AddLabels(const Context& ctx, tcommon::Resource res) {
    const PlatformDetector& d = detector_;
    Result<std::string> project = d.ProjectID(ctx);
    Result<gcp::ZoneAndRegion> zone = d.GCEAvailabilityZoneAndRegion(ctx);
    Result<std::string> name = d.GCEInstanceName(ctx);
    if (!project.ok() || !zone.ok() || !name.ok()) {
      // The error of each failed reading becomes a field, so one warning names everything that was
      // missing.
      std::vector<Field> fields;
      if (!project.ok()) fields.push_back({"project_id", project.error().Message()});
      if (!zone.ok()) fields.push_back({"zone", zone.error().Message()});
      if (!name.ok()) fields.push_back({"instance_name", name.error().Message()});
      logger_.With(fields).Warn("failed reading GCE metadata for labels");
      return;
    }
    Result<std::unique_ptr<mp::InstancesAPI>> api = gce_client_builder_->BuildClient(ctx);
    if (!api.ok()) {
      logger_.Warn("failed to build GCE instances client", {ErrorField(api.error())});
      return;
    }
    // The result is held until after Close, so the client is closed whether the fetch worked or
    // not.
    Result<std::map<std::string, std::string>> labels = FetchGCELabels(
        ctx, **api, {.project = *project, .zone = zone->zone, .instance = *name}, label_key_regexes_);
    (void)(*api)->Close();
    if (!labels.ok()) {
      logger_.Warn("failed fetching GCE labels", {ErrorField(labels.error())});
      return;
    }
    for (const auto& [k, v] : *labels) res.Attributes().PutStr("gcp.gce.instance.labels." + k, v);
  }

  // Needs a non-empty list, which both callers check. A single error is returned unchanged;
  // several become one error joined by the separator. The result is built before the list is
  // cleared.
  Error Joined() {
    Error err = errs_.size() == 1 ? errs_.front() : Join(errs_, kErrorListSeparator);
    errs_.clear();
    return err;
  }

  Result<internal::Detected> Finish() {
    internal::Detected out = Emit(kSchemaURL);
    if (!errs_.empty() && fail_on_missing_metadata_) return Joined();
    errs_.clear();
    return out;
  }

  PlatformDetector detector_;
  std::vector<Error> errs_;  // under mu_, like the builder
  // An empty list turns label fetching off, and then no instances client is built for labels.
  std::vector<std::unique_ptr<RE2>> label_key_regexes_;
  std::shared_ptr<mp::InstancesBuilder> gce_client_builder_;
};

}  // namespace

Result<std::map<std::string, std::string>> FetchGCELabels(const Context& ctx, mp::InstancesAPI& api,
                                                          const mp::InstanceRequest& req,
                                                          const std::vector<std::unique_ptr<RE2>>& patterns) {
  // The bound sits inside ctx, so an earlier deadline of the caller still applies. It covers this
  // one request, and cancel runs before the error check so that both outcomes release it.
  auto [bounded, cancel] = ctx.WithTimeout(2s);
  Result<mp::Instance> inst = api.Get(bounded, req);
  cancel();
  if (!inst.ok()) return inst.error();
  // No match gives an empty map, not an error.
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : inst->labels) {
    if (Match(patterns, k)) out[k] = v;
  }
  return out;
}

Result<std::shared_ptr<internal::Detector>> NewDetectorWithSources(Logger logger, const Config& cfg,
                                                                   bool fail_on_missing_metadata, Sources sources) {
  std::vector<std::unique_ptr<RE2>> regexes;
  for (const std::string& pattern : cfg.labels) {
    // Quiet keeps RE2 from logging a bad pattern itself; the problem is returned to the caller
    // instead. The first bad pattern stops creation, so no detector runs with part of its
    // patterns.
    auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
    if (!re->ok()) return Error::New("error parsing regexp: " + re->error() + ": " + Quote(pattern));
    regexes.push_back(std::move(re));
  }
  return std::shared_ptr<internal::Detector>(std::make_shared<Detector>(
      std::move(logger), cfg, fail_on_missing_metadata, std::move(sources), std::move(regexes)));
}

std::string MetadataEndpoint(const Config& cfg, const LookupEnv& env) {
  // The comparison is by value, so writing the default address in the section counts as leaving it
  // out, and the variable can still replace it.
  if (cfg.metadata_endpoint != Config{}.metadata_endpoint) return cfg.metadata_endpoint;
  std::optional<std::string> host = env("GCE_METADATA_HOST");
  if (!host || host->empty()) return cfg.metadata_endpoint;
  return "http://" + *host;
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  Config c = internal::SectionOrDefaults<Config>(cfg);
  Result<std::shared_ptr<confighttp::Client>> client = metadataproviders::metadatahttp::NewDefaultClient(set.telemetry);
  if (!client.ok()) return client.error();
  // The metadata client, the token source and the instances builder share one HTTP client, and the
  // token source also uses this metadata client.
  std::shared_ptr<mp::MetadataClient> metadata = mp::NewMetadataClient(MetadataEndpoint(c, ProcessEnv), *client);
  Sources src{.metadata = metadata,
              .env = ProcessEnv,
              .instances = mp::NewRESTInstancesBuilder(
                  c.compute_endpoint, mp::NewDefaultTokenSource(ProcessEnv, metadata, *client), *client)};
  return NewDetectorWithSources(set.telemetry.logger, c, fail_on_missing_metadata, std::move(src));
}

}  // namespace quarnel::resourcedetectionprocessor::gcp
