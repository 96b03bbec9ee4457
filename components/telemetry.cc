/*
 * Validates the logs settings of the telemetry section and builds the service logger from them,
 * through a factory whose resource, meter and tracer callbacks are left empty.
 */
#include "components/telemetry.h"

#include "component/config.h"
#include "internal/base/hint.h"

namespace quarnel::components {

// Checks the level first, so a configuration with both values wrong reports only the level. The
// parsed level is dropped here; create_logger parses the name again.
Error TelemetryLogsConfig::Validate() const {
  Level l;
  if (!ParseLevel(level, &l))
    return Errorf("unrecognized level: {} {}", Quote(level), AcceptedValues(level, LevelNames()));
  if (encoding != "console" && encoding != "json") return Errorf("unrecognized encoding: {}", Quote(encoding));
  return {};
}

std::shared_ptr<service::selftelemetry::Factory> NewTelemetryFactory() {
  namespace st = service::selftelemetry;
  // The default configuration is a plain TelemetryConfig, so level "info" and encoding "console"
  // come from the field initializers in the header.
  return st::NewFactory({[] { return component::NewConfig(TelemetryConfig{}); }},
                        {.create_resource = {},
                         .create_logger = [](const Context&, const st::LoggerSettings& set,
                                             const component::ConfigPtr& cfg) -> Result<st::CreatedLogger> {
                           // Without a builder there is nothing to construct a logger with, so the
                           // service gets one that discards its output, and no shutdown function.
                           if (!set.build_logger) return st::CreatedLogger{.logger = Logger::Nop(), .shutdown = {}};
                           const TelemetryConfig* tc = component::RecordOf<TelemetryConfig>(cfg);
                           // A configuration that holds no TelemetryConfig gives a null record,
                           // and the defaults are used instead of failing.
                           TelemetryLogsConfig logs = tc != nullptr ? tc->logs : TelemetryLogsConfig{};
                           Level level = Level::Info;
                           (void)ParseLevel(logs.level, &level);
                           Result<Logger> l = set.build_logger(LoggerConfig{.level = AtomicLevel(level),
                                                                            .encoding = logs.encoding,
                                                                            .output_paths = {"stderr"},
                                                                            .error_output_paths = {"stderr"}});
                           if (!l.ok()) return l.error();
                           // The shutdown function holds its own copy of the logger, so it can
                           // still flush after this result is gone. It returns an empty Error
                           // whatever Sync does.
                           return st::CreatedLogger{.logger = *l, .shutdown = [log = *l](const Context&) {
                                                      log.Sync();
                                                      return Error();
                                                    }};
                         },
                         .create_meter_provider = {},
                         .create_tracer_provider = {}});
}

}  // namespace quarnel::components
