// The telemetry API's log side: a logger provider hands out loggers, named
// by instrumentation scope, that emit log records. The agent's own
// structured logger bridges its entries into one (service/conftelemetry).
//
//   auto l = provider->GetLogger("quarnel/service", {.attributes = scope_attrs});
//   l->Emit(ctx, {.timestamp = now, .severity_number = 9, .severity_text = "info", .body = "started"});
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "component/telemetry/telemetry.h"

namespace quarnel::telemetry {

struct LogRecord {
  std::chrono::system_clock::time_point timestamp{};
  std::chrono::system_clock::time_point observed_timestamp{};
  int32_t severity_number = 0;  // the OTLP severity numbers: 5 debug, 9 info, 13 warn, 17 error, 21 fatal ...
  std::string severity_text{};
  std::string body{};
  std::vector<KeyValue> attributes{};  // in the order given; keys may repeat
};

class Logger {
 public:
  virtual ~Logger() = default;
  // Hands the record on; ctx may carry the current span context.
  virtual void Emit(const Context& ctx, LogRecord record) = 0;
  // False when every record would be dropped.
  virtual bool Enabled() const = 0;
};

class LoggerProvider {
 public:
  virtual ~LoggerProvider() = default;
  virtual std::shared_ptr<Logger> GetLogger(std::string_view name, ScopeOptions opts = {}) = 0;
};

// A provider whose loggers drop every record. A shared singleton.
std::shared_ptr<LoggerProvider> NoopLoggerProvider();

}  // namespace quarnel::telemetry
