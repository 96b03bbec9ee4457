/*
 * Turns Heroku's environment variables into a resource. The two factory functions differ in where
 * settings and environment come from: NewDetector takes them from the detector configuration and
 * the process, then calls NewDetectorWithEnv. Detect looks the variables up anew on each call,
 * fills the shared builder rb_ under mu_ and emits the result.
 */
#include "processor/resourcedetectionprocessor/internal/heroku/heroku.h"

#include <cstdlib>
#include <mutex>

#include "processor/resourcedetectionprocessor/internal/providerdetector.h"

namespace quarnel::resourcedetectionprocessor::heroku {

namespace {

// The environment is the metadata provider: one lookup of a variable.
class Detector final : public internal::BuilderDetector<ResourceBuilder, ResourceAttributesConfig, const LookupEnv> {
 public:
  using BuilderDetector::BuilderDetector;

  Result<internal::Detected> Detect(const Context&) override {
    const LookupEnv& env = *provider_;
    const std::optional<std::string> dyno = env("HEROKU_DYNO_ID");
    const std::optional<std::string> app = env("HEROKU_APP_ID");
    // Returns before rb_ is touched, so a failed call leaves nothing behind for the next one.
    // Either of the two variables is enough to pass.
    if (!dyno && !app && fail_on_missing_metadata_) {
      return Error::New("heroku metadata unavailable: HEROKU_DYNO_ID and HEROKU_APP_ID env vars not set");
    }
    // Held until Emit has returned, so that concurrent calls cannot mix their values in rb_.
    std::lock_guard<std::mutex> lock(mu_);
    if (dyno) rb_.SetServiceInstanceID(*dyno);
    if (app) rb_.SetHerokuAppID(*app);
    // A dyno id without an app id logs nothing; only the reverse counts as partial.
    if (!dyno && !app) {
      logger_.Debug("Heroku metadata is missing. Please check metadata is enabled.");
    } else if (!dyno) {
      logger_.Debug("Partial Heroku metadata is missing. Please check metadata is supported.");
    }
    // The provider depends on the app id alone: with just a dyno id or a release variable set,
    // cloud.provider is left out.
    if (app) rb_.SetCloudProvider("heroku");
    if (auto v = env("HEROKU_APP_NAME")) rb_.SetServiceName(*v);
    if (auto v = env("HEROKU_RELEASE_CREATED_AT")) rb_.SetHerokuReleaseCreationTimestamp(*v);
    if (auto v = env("HEROKU_RELEASE_VERSION")) rb_.SetServiceVersion(*v);
    if (auto v = env("HEROKU_SLUG_COMMIT")) rb_.SetHerokuReleaseCommit(*v);
    return Emit(kSchemaURL);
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
  // Without a heroku section the defaults apply, with all attributes on.
  Config c = internal::SectionOrDefaults<Config>(cfg);
  return NewDetectorWithEnv(set.telemetry.logger, c, fail_on_missing_metadata, ProcessEnv);
}

}  // namespace quarnel::resourcedetectionprocessor::heroku
