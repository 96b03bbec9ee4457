// The agent's own log records beyond its outputs: a logger provider that
// sends records through the log-record `processors` of the logs section
// (processor.h) as OTLP logs under the agent's resource, and the logger
// core that bridges the structured logger into it.
//
//   auto lp = NewSDKLoggerProvider(logs.processors, settings, outputs_logger);
//   auto core = NewBridgedCore(outputs_core, *lp, metadata::kScopeName);
//   ...
//   (*lp)->Shutdown(ctx);  // flushes the processors
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "component/telemetry/logs.h"
#include "internal/base/log.h"
#include "service/conftelemetry/config.h"
#include "service/internal/componentattribute/componentattribute.h"
#include "service/selftelemetry/factory.h"

namespace quarnel::service::conftelemetry {

class SDKLoggerProvider : public telemetry::LoggerProvider {
 public:
  // Sends what the processors hold, until the context ends, and stops them;
  // later calls do nothing.
  virtual Error Shutdown(const Context& ctx) = 0;
};

// Fails with "log record exporters other than otlp are not supported" or as
// the OTLP sender does. Without processors, records are dropped. The
// exporters log through `logger`, which must not lead back here.
Result<std::shared_ptr<SDKLoggerProvider>> NewSDKLoggerProvider(const std::vector<LogRecordProcessor>& processors,
                                                                const selftelemetry::Settings& set,
                                                                const Logger& logger);

// A core that writes through `source` and hands every entry that source
// takes (level and sampler passed) to a logger of `lp` named `scope_name`:
// the message as body, the level as severity, the logger's and the call's
// fields as attributes, the caller (where the logger records it) as
// "code.file.path" and "code.line.number"; a telemetry::SpanContextField
// gives the record its span's trace and span IDs and flags instead of an
// attribute. The fields `source` adds of its own (initial fields, the
// resource) stay on the outputs. A component's identifying attributes
// (componentattribute) become the bridged logger's scope attributes instead
// of record attributes.
std::shared_ptr<Core> NewBridgedCore(std::shared_ptr<Core> source, std::shared_ptr<telemetry::LoggerProvider> lp,
                                     std::string scope_name);

}  // namespace quarnel::service::conftelemetry
