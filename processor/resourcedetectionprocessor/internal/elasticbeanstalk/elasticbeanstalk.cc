/*
 * Turns the environment file into resource attributes. NewDetector takes its section of the
 * configuration and hands it to NewDetectorWithConfig, which refuses a contradictory pair of
 * gates. Each Detect reads and decodes the file anew, then fills and emits the one builder under a
 * lock. A missing file counts as missing metadata and is an error only with the flag, while a file
 * that cannot be read or decoded is an error in either mode.
 */
#include "processor/resourcedetectionprocessor/internal/elasticbeanstalk/elasticbeanstalk.h"

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "featuregate/registry.h"
#include "internal/base/named_file.h"

namespace quarnel::resourcedetectionprocessor::elasticbeanstalk {

namespace {

namespace sj = simdjson;

// 1048576 bytes; bounds what a wrong path in the configuration can pull into memory.
constexpr size_t kMaxFileBytes = size_t{1} << 20;

// Folds only the letters A to Z, whatever the locale: "DEPLOYMENT_ID" equals "deployment_id", and
// other bytes must be identical.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Error TypeError(std::string_view member, std::string_view want) {
  return Error::New("json: cannot unmarshal member " + Quote(member) + " into a value of type " + std::string(want));
}

class Detector final : public internal::Detector {
 public:
  Detector(Logger logger, const Config& cfg, bool fail)
      : logger_(std::move(logger)), path_(cfg.environment_file), rb_(cfg.resource_attributes), fail_(fail) {}

  Result<internal::Detected> Detect(const Context&) override {
    // Read before the lock is taken, so a slow disk does not hold up other detections.
    Result<std::optional<EnvironmentFile>> file = ReadEnvironmentFile(path_);
    if (!file.ok()) return file.error();
    if (!file->has_value()) {
      logger_.Debug("Elastic Beanstalk detector: configuration file unavailable or not running on Elastic Beanstalk");
      if (fail_) return Error::New("elastic_beanstalk metadata unavailable");
      return internal::Detected{};
    }
    const EnvironmentFile& f = **file;
    // The gates are read at each detection. With both off, v1 is false and v0 true, which gives
    // the older names; with only the v1 gate on, both generations are set.
    const bool v1 = EmitV1DeploymentConventionsGate().IsEnabled();
    const bool v0 = !DontEmitV0DeploymentConventionsGate().IsEnabled();
    // An absent id is reported as "0", not left out.
    const std::string id = std::to_string(f.deployment_id);
    // Held until Emit has returned, as the builder collects one detection's values and a second
    // thread would mix its own into them.
    std::lock_guard<std::mutex> lock(mu_);
    rb_.SetCloudPlatform("aws_elastic_beanstalk");
    rb_.SetCloudProvider("aws");
    if (v1) rb_.SetDeploymentEnvironmentName(f.environment_name);
    if (v0) rb_.SetDeploymentEnvironment(f.environment_name);
    if (v1) rb_.SetDeploymentID(id);
    if (v0) rb_.SetServiceInstanceID(id);
    rb_.SetServiceVersion(f.version_label);
    internal::Detected out;
    out.resource = rb_.Emit();
    out.schema_url = std::string(internal::kSchemaURL);
    return out;
  }

 private:
  Logger logger_;
  std::string path_;
  std::mutex mu_;  // the builder is filled by one detection at a time
  ResourceBuilder rb_;
  bool fail_;
};

}  // namespace

const featuregate::Gate& DontEmitV0DeploymentConventionsGate() {
  // The static is initialised on the first call only, so the gate is registered once and later
  // calls return the same one.
  static const featuregate::Gate& gate = featuregate::GlobalRegistry().MustRegister(
      "processor.resourcedetection.elasticbeanstalk.DontEmitV0DeploymentConventions", featuregate::Stage::Alpha,
      {.description = "When enabled, the detector no longer emits the deprecated deployment.environment and "
                      "service.instance.id resource attributes. Requires "
                      "processor.resourcedetection.elasticbeanstalk.EmitV1DeploymentConventions to also be enabled.",
       .from_version = "v0.159.0"});
  return gate;
}

const featuregate::Gate& EmitV1DeploymentConventionsGate() {
  static const featuregate::Gate& gate = featuregate::GlobalRegistry().MustRegister(
      "processor.resourcedetection.elasticbeanstalk.EmitV1DeploymentConventions", featuregate::Stage::Alpha,
      {.description = "When enabled, the detector emits deployment.environment.name and deployment.id instead of the "
                      "deprecated deployment.environment and service.instance.id.",
       .from_version = "v0.159.0"});
  return gate;
}

Result<EnvironmentFile> DecodeEnvironmentFile(std::string_view json) {
  sj::dom::parser parser;
  sj::dom::element root;
  if (json.empty()) return Error::New(sj::error_message(sj::EMPTY));
  if (sj::error_code e = parser.parse(json.data(), json.size()).get(root); e != sj::SUCCESS) {
    return Error::New(sj::error_message(e));
  }
  EnvironmentFile out;
  // A document that is just null decodes like an empty object.
  if (root.is_null()) return out;
  sj::dom::object obj;
  if (root.get_object().get(obj) != sj::SUCCESS) return Error::New("json: the document is not an object");
  // If a member occurs twice, the later value that is not null wins.
  for (sj::dom::key_value_pair kv : obj) {
    if (kv.value.is_null()) continue;
    if (SameName(kv.key, "deployment_id")) {
      // Text and fractions such as 2.5 are refused, not converted; negative ids pass.
      if (kv.value.get_int64().get(out.deployment_id) != sj::SUCCESS) return TypeError(kv.key, "int64");
    } else if (SameName(kv.key, "environment_name") || SameName(kv.key, "version_label")) {
      // The view points into the parser's memory, which ends with this call, hence the copy into
      // out.
      std::string_view v;
      if (kv.value.get_string().get(v) != sj::SUCCESS) return TypeError(kv.key, "string");
      (SameName(kv.key, "environment_name") ? out.environment_name : out.version_label) = std::string(v);
    }
  }
  return out;
}

Result<std::optional<EnvironmentFile>> ReadEnvironmentFile(const std::string& path) {
  Result<std::string> body = ReadNamedFile("environment_file", path, kMaxFileBytes);
  // This has to come before the general check, or a host without the file would fail every
  // detection.
  if (!body.ok() && Is(body.error(), NamedFileMissing())) return std::optional<EnvironmentFile>();
  if (!body.ok()) return Errorf("elasticbeanstalk: {}", body.error());
  Result<EnvironmentFile> f = DecodeEnvironmentFile(*body);
  if (!f.ok()) return f.error();
  return std::optional<EnvironmentFile>(std::move(*f));
}

Result<std::shared_ptr<internal::Detector>> NewDetectorWithConfig(Logger logger, const Config& cfg,
                                                                  bool fail_on_missing_metadata) {
  // With this pair of gates neither generation would be set, and environment name and deployment
  // id would be dropped without notice.
  if (DontEmitV0DeploymentConventionsGate().IsEnabled() && !EmitV1DeploymentConventionsGate().IsEnabled()) {
    return Error::New(
        "processor.resourcedetection.elasticbeanstalk.DontEmitV0DeploymentConventions requires "
        "processor.resourcedetection.elasticbeanstalk.EmitV1DeploymentConventions to be enabled");
  }
  return std::shared_ptr<internal::Detector>(
      std::make_shared<Detector>(std::move(logger), cfg, fail_on_missing_metadata));
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  Config c = internal::SectionOrDefaults<Config>(cfg);
  return NewDetectorWithConfig(set.telemetry.logger, c, fail_on_missing_metadata);
}

}  // namespace quarnel::resourcedetectionprocessor::elasticbeanstalk
