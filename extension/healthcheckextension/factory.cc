/*
 * Chooses between the two health_check implementations by the state of the feature gate at the
 * moment an extension is created. With the gate on, a configuration that has only legacy keys is
 * first turned into an http section, so the status-driven implementation starts with at least one
 * protocol.
 */
#include "extension/healthcheckextension/factory.h"
#include "internal/base/reference_page.h"

#include "extension/healthcheckextension/healthcheck.h"
#include "extension/healthcheckextension/shared.h"

namespace quarnel::healthcheckextension {

namespace {

constexpr std::string_view kLegacyWarning =
    "Feature gate enabled but using legacy config format. Please migrate to v2 config format (http/grpc fields). "
    "See: ";

}  // namespace

const component::Type& ComponentType() {
  static const component::Type type = component::MustNewType("health_check");
  return type;
}

std::shared_ptr<extension::Extension> CreateExtension(const extension::Settings& set, Config cfg) {
  if (!UseComponentStatusGate().IsEnabled()) {
    return std::make_shared<PipelineHealthCheckExtension>(std::move(cfg), set.telemetry);
  }
  SharedConfig& shared = cfg.shared;
  // Replaces whatever the user set: with the gate on, the sections are what counts.
  shared.legacy.use_v2 = true;
  if (shared.http.Get() == nullptr && shared.grpc.Get() == nullptr) {
    set.telemetry.logger.Warn(std::string(kLegacyWarning) + ReferencePage("health_check.md"));
    HTTPConfig http;
    http.server_config = shared.legacy.server_config;
    // The old endpoint keeps its address and path: legacy path "/" becomes a status route at "/",
    // with the configuration route off.
    http.status = {.enabled = true, .path = shared.legacy.path, .include_attributes = false};
    http.config = {.enabled = false, .path = "/config", .include_attributes = false};
    shared.http = configoptional::Optional<HTTPConfig>::Some(std::move(http));
  }
  return NewHealthCheckExtension(std::move(shared), set);
}

std::shared_ptr<extension::Factory> NewFactory() {
  // Registers the gate when the factory is made, even if no extension is ever created.
  UseComponentStatusGate();
  auto create = [](const Context&, const extension::Settings& set,
                   std::shared_ptr<component::Config> cfg) -> Result<std::shared_ptr<extension::Extension>> {
    const Config* rc = component::RecordOf<Config>(cfg);
    if (rc == nullptr) return Error::New("configuration is not a health_check configuration record");
    // Passing *rc by value copies the record, so the edits in CreateExtension do not reach the
    // configuration held by the caller.
    return CreateExtension(set, *rc);
  };
  return extension::NewFactory(ComponentType(), {[] { return component::NewConfig(DefaultConfig()); }}, create,
                               component::StabilityLevel::Alpha);
}

}  // namespace quarnel::healthcheckextension
