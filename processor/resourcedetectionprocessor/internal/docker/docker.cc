/*
 * Asks a Docker engine for its operating system, host name and optionally one container, and turns
 * the answers into resource attributes. Detect first gathers the values for enabled attributes
 * into locals, giving up at the first failure, and then fills the builder under its mutex and
 * emits. NewDetector makes the provider from the environment and passes its ownership to
 * NewDetectorWithProvider, which also takes a provider made elsewhere.
 */
#include "processor/resourcedetectionprocessor/internal/docker/docker.h"

#include <optional>

#include "internal/metadataproviders/docker/metadata.h"
#include "processor/resourcedetectionprocessor/internal/docker/resource_attributes.inc"  // generated definitions
#include "processor/resourcedetectionprocessor/internal/providerdetector.h"

namespace quarnel::resourcedetectionprocessor::docker {

namespace {

namespace mp = metadataproviders::docker;

class Detector final : public internal::BuilderDetector<ResourceBuilder, ResourceAttributesConfig, mp::Provider> {
 public:
  using BuilderDetector::BuilderDetector;

  Result<internal::Detected> Detect(const Context& ctx) override {
    // Shared exit for the engine calls below. Depending on the flag, the caller gets the wrapped
    // error or an empty result with a debug line.
    const auto miss = [this](const Error& err) {
      return internal::MissingMetadata(logger_, fail_on_missing_metadata_, "docker metadata unavailable",
                                       Errorf("docker metadata unavailable: {}", err));
    };
    std::string os_type, host_name;
    // A disabled attribute costs no engine request, so with everything off Detect succeeds even
    // when no engine is reachable.
    if (ra_.os_type.enabled) {
      Result<std::string> v = provider_->OSType(ctx);
      if (!v.ok()) return miss(v.error());
      os_type = std::move(*v);
    }
    if (ra_.host_name.enabled) {
      Result<std::string> v = provider_->Hostname(ctx);
      if (!v.ok()) return miss(v.error());
      host_name = std::move(*v);
    }
    // Stays empty unless a container attribute is enabled. One inspection serves both the name and
    // the image.
    std::optional<quarnel::docker::ContainerJSON> container;
    if (ra_.container_name.enabled || ra_.container_image_name.enabled) {
      Result<quarnel::docker::ContainerJSON> c = provider_->ContainerInfo(ctx);
      if (!c.ok()) return miss(c.error());
      container = std::move(*c);
    }
    // By now the engine calls have succeeded, so a miss never leaves values half set in the shared
    // builder, and mu_ is not held during a slow request.
    std::lock_guard<std::mutex> lock(mu_);
    if (ra_.os_type.enabled) rb_.SetOSType(os_type);
    if (ra_.host_name.enabled) rb_.SetHostName(host_name);
    if (container) {
      rb_.SetContainerName(container->name);
      rb_.SetContainerImageName(container->image);
    }
    return Emit(kSchemaURL);
  }
};

}  // namespace

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("resource_attributes", &Config::resource_attributes)
              .Doc("Which of the detector's resource attributes are set.")};
}

std::shared_ptr<internal::Detector> NewDetectorWithProvider(Logger logger, const Config& cfg,
                                                            std::unique_ptr<mp::Provider> p,
                                                            bool fail_on_missing_metadata) {
  return std::make_shared<Detector>(std::move(logger), cfg.resource_attributes, fail_on_missing_metadata, std::move(p));
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  Config c = internal::SectionOrDefaults<Config>(cfg);
  Result<std::unique_ptr<mp::Provider>> p = mp::NewProvider({}, set.telemetry.logger);
  // Reached for bad settings such as an unparsable DOCKER_HOST, and returned whatever the flag
  // says. An engine that is merely down shows up later, in Detect.
  if (!p.ok()) return Errorf("failed creating detector: {}", p.error());
  return NewDetectorWithProvider(set.telemetry.logger, c, std::move(*p), fail_on_missing_metadata);
}

}  // namespace quarnel::resourcedetectionprocessor::docker
