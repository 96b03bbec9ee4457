#include "processor/resourcedetectionprocessor/internal/lambda/lambda.h"

#include <cstdlib>
#include <mutex>

namespace quarnel::resourcedetectionprocessor::lambda {

namespace {

class Detector final : public internal::Detector {
 public:
  Detector(Logger logger, const Config& cfg, bool fail, LookupEnv env)
      : logger_(std::move(logger)),
        rb_(cfg.resource_attributes),
        fail_on_missing_metadata_(fail),
        env_(std::move(env)) {}

  Result<internal::Detected> Detect(const Context&) override {
    const std::optional<std::string> name = env_("AWS_LAMBDA_FUNCTION_NAME");
    if (!name || name->empty()) {
      if (fail_on_missing_metadata_) {
        return Error::New("lambda metadata unavailable: AWS_LAMBDA_FUNCTION_NAME env var not set");
      }
      logger_.Debug("Unable to identify AWS Lambda environment");
      return internal::Detected{};
    }
    std::lock_guard<std::mutex> lock(mu_);
    rb_.SetCloudProvider("aws");
    rb_.SetCloudPlatform("aws_lambda");
    if (auto v = env_("AWS_REGION")) rb_.SetCloudRegion(*v);
    rb_.SetFaaSName(*name);
    if (auto v = env_("AWS_LAMBDA_FUNCTION_VERSION")) rb_.SetFaaSVersion(*v);
    const std::optional<std::string> stream = env_("AWS_LAMBDA_LOG_STREAM_NAME");
    if (stream) rb_.SetFaaSInstance(*stream);
    if (auto v = env_("AWS_LAMBDA_FUNCTION_MEMORY_SIZE")) rb_.SetFaaSMaxMemory(*v);
    if (auto v = env_("AWS_LAMBDA_LOG_GROUP_NAME")) rb_.SetAwsLogGroupNames({*v});
    if (stream) rb_.SetAwsLogStreamNames({*stream});
    internal::Detected out;
    out.resource = rb_.Emit();
    out.schema_url = std::string(internal::kSchemaURL);
    return out;
  }

 private:
  Logger logger_;
  std::mutex mu_;  // the builder is filled by one detection at a time
  ResourceBuilder rb_;
  bool fail_on_missing_metadata_;
  LookupEnv env_;
};

}  // namespace

std::shared_ptr<internal::Detector> NewDetectorWithEnv(Logger logger, const Config& cfg, bool fail_on_missing_metadata,
                                                       LookupEnv env) {
  return std::make_shared<Detector>(std::move(logger), cfg, fail_on_missing_metadata, std::move(env));
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  Config c = internal::SectionOrDefaults<Config>(cfg);
  return NewDetectorWithEnv(set.telemetry.logger, c, fail_on_missing_metadata, ProcessEnv);
}

}  // namespace quarnel::resourcedetectionprocessor::lambda
