/*
 * Builds a resource from the environment variables of a Lambda function. NewDetector supplies the
 * process environment and NewDetectorWithEnv any other lookup; variables are read during Detect,
 * not at construction. Detect first decides by the function name whether it runs in Lambda at all,
 * then fills the shared builder under a lock and emits the result.
 */
#include "processor/resourcedetectionprocessor/internal/lambda/lambda.h"

#include <cstdlib>
#include <mutex>

#include "processor/resourcedetectionprocessor/internal/providerdetector.h"

namespace quarnel::resourcedetectionprocessor::lambda {

namespace {

// The environment is the metadata provider: one lookup of a variable.
class Detector final : public internal::BuilderDetector<ResourceBuilder, ResourceAttributesConfig, const LookupEnv> {
 public:
  using BuilderDetector::BuilderDetector;

  Result<internal::Detected> Detect(const Context&) override {
    const LookupEnv& env = *provider_;
    const std::optional<std::string> name = env("AWS_LAMBDA_FUNCTION_NAME");
    // An empty name counts as unset. This return comes before the lock because it touches no
    // builder state.
    if (!name || name->empty()) {
      if (fail_on_missing_metadata_) {
        return Error::New("lambda metadata unavailable: AWS_LAMBDA_FUNCTION_NAME env var not set");
      }
      logger_.Debug("Unable to identify AWS Lambda environment");
      return internal::Detected{};
    }
    // rb_ belongs to the detector and not to the call, so the lock is held from the first setter
    // through Emit; otherwise two concurrent calls could mix their values.
    std::lock_guard<std::mutex> lock(mu_);
    rb_.SetCloudProvider("aws");
    rb_.SetCloudPlatform("aws_lambda");
    // An unset variable leaves its attribute out, while one set to an empty string yields an empty
    // attribute. The optional lookups below follow the same rule.
    if (auto v = env("AWS_REGION")) rb_.SetCloudRegion(*v);
    rb_.SetFaaSName(*name);
    if (auto v = env("AWS_LAMBDA_FUNCTION_VERSION")) rb_.SetFaaSVersion(*v);
    // Kept in a variable because it feeds both faas.instance and the log stream list, which are
    // switched on and off separately.
    const std::optional<std::string> stream = env("AWS_LAMBDA_LOG_STREAM_NAME");
    if (stream) rb_.SetFaaSInstance(*stream);
    // Passed on as text without parsing: "128" stays "128", and "1 GB" would be accepted too.
    if (auto v = env("AWS_LAMBDA_FUNCTION_MEMORY_SIZE")) rb_.SetFaaSMaxMemory(*v);
    if (auto v = env("AWS_LAMBDA_LOG_GROUP_NAME")) rb_.SetAwsLogGroupNames({*v});
    if (stream) rb_.SetAwsLogStreamNames({*stream});
    return Emit(internal::kSchemaURL);
  }
};

}  // namespace

std::shared_ptr<internal::Detector> NewDetectorWithEnv(Logger logger, const Config& cfg, bool fail_on_missing_metadata,
                                                       LookupEnv env) {
  return std::make_shared<Detector>(std::move(logger), cfg.resource_attributes, fail_on_missing_metadata,
                                    std::make_shared<const LookupEnv>(std::move(env)));
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  Config c = internal::SectionOrDefaults<Config>(cfg);
  return NewDetectorWithEnv(set.telemetry.logger, c, fail_on_missing_metadata, ProcessEnv);
}

}  // namespace quarnel::resourcedetectionprocessor::lambda
