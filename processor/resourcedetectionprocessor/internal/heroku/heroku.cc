#include "processor/resourcedetectionprocessor/internal/heroku/heroku.h"

#include <cstdlib>
#include <mutex>

namespace quarnel::resourcedetectionprocessor::heroku {

namespace {

class Detector final : public internal::Detector {
 public:
  Detector(Logger logger, const Config& cfg, bool fail, LookupEnv env)
      : logger_(std::move(logger)),
        rb_(cfg.resource_attributes),
        fail_on_missing_metadata_(fail),
        env_(std::move(env)) {}

  Result<internal::Detected> Detect(const Context&) override {
    const std::optional<std::string> dyno = env_("HEROKU_DYNO_ID");
    const std::optional<std::string> app = env_("HEROKU_APP_ID");
    if (!dyno && !app && fail_on_missing_metadata_) {
      return Error::New("heroku metadata unavailable: HEROKU_DYNO_ID and HEROKU_APP_ID env vars not set");
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (dyno) rb_.SetServiceInstanceID(*dyno);
    if (app) rb_.SetHerokuAppID(*app);
    if (!dyno && !app) {
      logger_.Debug("Heroku metadata is missing. Please check metadata is enabled.");
    } else if (!dyno) {
      logger_.Debug("Partial Heroku metadata is missing. Please check metadata is supported.");
    }
    if (app) rb_.SetCloudProvider("heroku");
    if (auto v = env_("HEROKU_APP_NAME")) rb_.SetServiceName(*v);
    if (auto v = env_("HEROKU_RELEASE_CREATED_AT")) rb_.SetHerokuReleaseCreationTimestamp(*v);
    if (auto v = env_("HEROKU_RELEASE_VERSION")) rb_.SetServiceVersion(*v);
    if (auto v = env_("HEROKU_SLUG_COMMIT")) rb_.SetHerokuReleaseCommit(*v);
    internal::Detected out;
    out.resource = rb_.Emit();
    out.schema_url = std::string(kSchemaURL);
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

}  // namespace quarnel::resourcedetectionprocessor::heroku
