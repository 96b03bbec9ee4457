// The collector configuration: every component section by component ID and
// the service section; decoded from the resolved map over the factories'
// defaults and checked for references that point nowhere.
//
//   Result<Config> cfg = Unmarshal(resolved, factories);  // "unknown type: ..."
//   if (Error err = cfgmap::Validate(*cfg)) ...           // "service::pipelines::logs: references ..."
#pragma once

#include <map>
#include <vector>

#include "cfgmap/codec.h"
#include "component/config.h"
#include "component/identity.h"
#include "service/pipelines/config.h"
#include "service/service.h"
#include "tessark/factories.h"
#include "tessark/internal/configunmarshaler/configs.h"

namespace quarnel::tessark {

// The service section.
struct ServiceConfig {
  component::ConfigPtr telemetry{};  // the telemetry factory's record
  std::vector<component::ID> extensions{};
  service::pipelines::Config pipelines{};

  static cfgmap::FieldList<ServiceConfig> Fields() {
    return {
        cfgmap::Field("telemetry", &ServiceConfig::telemetry).Doc("The agent's own logs, metrics, spans and resource."),
        cfgmap::Field("extensions", &ServiceConfig::extensions)
            .Doc("The extensions to run, by component ID; each starts after those it depends on."),
        cfgmap::Field("pipelines", &ServiceConfig::pipelines)
            .Doc("The pipelines by ID: a signal (logs, metrics, traces; profiles with the feature gate "
                 "service.profilesSupport), optionally with /name (logs/app); at least one.")};
  }
  service::Config ToService() const {
    return {.telemetry = telemetry, .extensions = extensions, .pipelines = pipelines};
  }
};

struct Config {
  configunmarshaler::ConfigMap receivers{};
  configunmarshaler::ConfigMap exporters{};
  configunmarshaler::ConfigMap processors{};
  configunmarshaler::ConfigMap connectors{};
  configunmarshaler::ConfigMap extensions{};
  ServiceConfig service{};

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field("receivers", &Config::receivers),   cfgmap::Field("exporters", &Config::exporters),
            cfgmap::Field("processors", &Config::processors), cfgmap::Field("connectors", &Config::connectors),
            cfgmap::Field("extensions", &Config::extensions), cfgmap::Field("service", &Config::service)};
  }
  // The cross-section checks; the first failure. Component, service and
  // pipeline records are checked by their own Validate in the walk.
  Error Validate() const;
};

// Decodes the resolved map; the first error unchanged. Without a telemetry
// factory it fails before reading anything.
Result<Config> Unmarshal(const cfgmap::Conf& conf, const Factories& factories);

}  // namespace quarnel::tessark
