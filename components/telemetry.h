// The distribution's telemetry factory for the service section's
// "telemetry" key, until the service's full self-telemetry configuration
// takes its place: it reads the service logger's level and encoding
// ("logs::level": debug, info, warn, error; "logs::encoding": console,
// json) and builds that logger through the collector's logger builder; the
// meter and tracer providers record nothing. Any other key is refused.
#pragma once

#include <memory>
#include <string>

#include "cfgmap/codec.h"
#include "service/selftelemetry/factory.h"

namespace quarnel::components {

struct TelemetryLogsConfig {
  std::string level = "info";
  std::string encoding = "console";
  static cfgmap::FieldList<TelemetryLogsConfig> Fields() {
    return {cfgmap::Field("level", &TelemetryLogsConfig::level),
            cfgmap::Field("encoding", &TelemetryLogsConfig::encoding)};
  }
  // "unrecognized level: %q", "unrecognized encoding: %q"
  Error Validate() const;
};

struct TelemetryConfig {
  TelemetryLogsConfig logs{};
  static cfgmap::FieldList<TelemetryConfig> Fields() { return {cfgmap::Field("logs", &TelemetryConfig::logs)}; }
};

std::shared_ptr<service::selftelemetry::Factory> NewTelemetryFactory();

}  // namespace quarnel::components
