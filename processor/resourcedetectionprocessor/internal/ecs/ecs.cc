/*
 * Turns an ECS task's metadata into resource attributes. A detection fetches the task document,
 * splits its ARN, fills a shared builder, then asks for the own container's record so that
 * ValidLogData can leave that container out of the log lists. The ARN helpers are string functions
 * without state. Creation yields a detector even where no endpoint is found; that detector carries
 * a null provider and settles the matter at detection time.
 */
#include "processor/resourcedetectionprocessor/internal/ecs/ecs.h"

#include <mutex>

namespace quarnel::resourcedetectionprocessor::ecs {

namespace {

namespace eu = aws::ecsutil;

// Folds ASCII letters alone, so the result does not depend on the process locale; other bytes pass
// through.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class Detector final : public internal::Detector {
 public:
  Detector(const Config& cfg, std::shared_ptr<eu::MetadataProvider> provider, bool fail)
      : provider_(std::move(provider)), rb_(cfg.resource_attributes), fail_(fail) {}

  Result<internal::Detected> Detect(const Context& ctx) override {
    // A null provider means that creation found no endpoint. Without the flag this is a normal
    // outcome and gives an empty detection.
    if (!provider_) {
      if (fail_) return Error::New("ecs metadata unavailable: no task metadata endpoint detected");
      return internal::Detected{};
    }
    // Fetched before the lock is taken: a failure here leaves the builder untouched, so there is
    // nothing to drain on this return.
    Result<eu::TaskMetadata> task = provider_->FetchTaskMetadata(ctx);
    if (!task.ok()) return Errorf("unable to fetch task metadata: {}", task.error());
    std::lock_guard<std::mutex> lock(mu_);
    rb_.SetCloudProvider("aws");
    rb_.SetCloudPlatform("aws_ecs");
    rb_.SetAwsEcsTaskArn(task->task_arn);
    rb_.SetAwsEcsTaskFamily(task->family);
    rb_.SetAwsEcsTaskRevision(task->revision);
    const TaskARNParts arn = ParseTaskARN(task->task_arn);
    // Blank parts are skipped so that a short ARN leaves the attribute absent rather than empty:
    // "arn:aws:ecs:x" has four parts and sets none of these three.
    if (!arn.account.empty()) rb_.SetCloudAccountID(arn.account);
    if (!arn.region.empty()) rb_.SetCloudRegion(arn.region);
    if (!arn.task_id.empty()) rb_.SetAwsEcsTaskID(arn.task_id);
    rb_.SetAwsEcsClusterArn(ConstructClusterArn(task->cluster, arn.region, arn.account));
    if (!task->availability_zone.empty()) rb_.SetCloudAvailabilityZone(task->availability_zone);
    const std::string launch = Lower(task->launch_type);
    // Any other launch type, such as EXTERNAL, leaves the attribute out.
    if (launch == "ec2" || launch == "fargate") rb_.SetAwsEcsLaunchtype(launch);
    // Runs with the lock held because the builder is already part-filled; a concurrent detection
    // waits for this reply.
    Result<eu::ContainerMetadata> self = provider_->FetchContainerMetadata(ctx);
    if (!self.ok() && fail_) {
      (void)rb_.Emit();  // the next detection starts empty
      return Errorf("ecs container metadata unavailable: {}", self.error());
    }
    // Without the flag, a failed container request costs just the log lists; the attributes set
    // above are still emitted.
    if (self.ok()) {
      const LogData logs = ValidLogData(task->containers, *self, arn.account);
      // One check covers the four lists, since ValidLogData appends to them together.
      if (!logs.group_names.empty()) {
        rb_.SetAwsLogGroupNames(logs.group_names);
        rb_.SetAwsLogGroupArns(logs.group_arns);
        rb_.SetAwsLogStreamNames(logs.stream_names);
        rb_.SetAwsLogStreamArns(logs.stream_arns);
      }
    }
    internal::Detected out;
    out.resource = rb_.Emit();
    out.schema_url = std::string(internal::kSchemaURL);
    return out;
  }

 private:
  std::shared_ptr<eu::MetadataProvider> provider_;
  std::mutex mu_;  // the builder is filled by one detection at a time
  ResourceBuilder rb_;
  bool fail_;
};

}  // namespace

TaskARNParts ParseTaskARN(std::string_view arn) {
  std::vector<std::string_view> parts;
  // The last piece is pushed before the loop ends, so "a:" gives two parts, the second empty, and
  // an empty input gives one empty part.
  for (size_t start = 0;;) {
    const size_t colon = arn.find(':', start);
    parts.push_back(arn.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 6) return {};
  const std::string_view resource = parts[5];
  // Cutting at the last slash gives the id for both "task/default/abc" and "task/abc"; with no
  // slash the whole part is the id.
  const size_t slash = resource.rfind('/');
  return {.region = std::string(parts[3]),
          .account = std::string(parts[4]),
          .task_id = std::string(slash == std::string_view::npos ? resource : resource.substr(slash + 1))};
}

std::string ConstructClusterArn(std::string_view cluster, std::string_view region, std::string_view account) {
  if (cluster.find(':') != std::string_view::npos) return std::string(cluster);
  return "arn:aws:ecs:" + std::string(region) + ":" + std::string(account) + ":cluster/" + std::string(cluster);
}

std::string ConstructLogStreamArn(std::string_view group_arn, std::string_view stream) {
  return std::string(group_arn) + ":log-stream:" + std::string(stream);
}

LogData ValidLogData(const std::vector<eu::ContainerMetadata>& containers, const eu::ContainerMetadata& self,
                     std::string_view account) {
  // The lists run in parallel: index i describes the same container in each. Two containers that
  // share a group therefore list it twice.
  LogData out;
  for (const eu::ContainerMetadata& c : containers) {
    const eu::LogOptions& o = c.log_options;
    if (c.type != "NORMAL" || c.known_status != "RUNNING" || c.log_driver != "awslogs") continue;
    if (c.docker_id == self.docker_id) continue;
    // Skipped when all three options are blank. A container with a group but no stream stays in,
    // with "" as its stream name, which keeps the lists the same length.
    if (o.log_group.empty() && o.region.empty() && o.stream.empty()) continue;
    const std::string group_arn = "arn:aws:logs:" + o.region + ":" + std::string(account) + ":log-group:" + o.log_group;
    out.group_names.push_back(o.log_group);
    out.group_arns.push_back(group_arn);
    out.stream_names.push_back(o.stream);
    out.stream_arns.push_back(ConstructLogStreamArn(group_arn, o.stream));
  }
  return out;
}

std::shared_ptr<internal::Detector> NewDetectorWithProvider(const Config& cfg,
                                                            std::shared_ptr<eu::MetadataProvider> provider,
                                                            bool fail_on_missing_metadata) {
  return std::make_shared<Detector>(cfg, std::move(provider), fail_on_missing_metadata);
}

Result<std::shared_ptr<internal::Detector>> NewDetectorWithEnv(const component::CreateSettings& set, const Config& cfg,
                                                               bool fail_on_missing_metadata, const LookupEnv& env) {
  Result<std::shared_ptr<eu::MetadataProvider>> p = eu::NewDetectedTaskMetadataProvider(set.telemetry, env);
  if (!p.ok()) {
    // This one error type means "not in a task" and defers the decision to Detect; any other error
    // fails the creation, whatever the flag says.
    if (As<eu::ErrNoTaskMetadataEndpointDetected>(p.error()) != nullptr) {
      return NewDetectorWithProvider(cfg, nullptr, fail_on_missing_metadata);
    }
    return Errorf("unable to create task metadata provider: {}", p.error());
  }
  return NewDetectorWithProvider(cfg, std::move(*p), fail_on_missing_metadata);
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  Config c = internal::SectionOrDefaults<Config>(cfg);
  return NewDetectorWithEnv(set, c, fail_on_missing_metadata, ProcessEnv);
}

}  // namespace quarnel::resourcedetectionprocessor::ecs
