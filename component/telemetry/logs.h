// The telemetry API's log side: a logger provider hands out loggers, named
// by instrumentation scope, that emit log records. The agent's own
// structured logger bridges its entries into one (service/conftelemetry).
//
//   auto l = provider->GetLogger("quarnel/service", {.attributes = scope_attrs});
//   l->Emit(ctx, {.timestamp = now, .severity_number = 9, .severity_text = "info", .body = "started"});
//
// A structured log call hands the span of its context to the bridge with a
// field of its own:
//
//   logger.Warn("Exporting failed.", {ErrorField(err), telemetry::SpanContextField(ctx)});
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/telemetry/telemetry.h"
#include "internal/base/log.h"

namespace quarnel::telemetry {

struct LogRecord {
  std::chrono::system_clock::time_point timestamp{};
  std::chrono::system_clock::time_point observed_timestamp{};
  int32_t severity_number = 0;  // the OTLP severity numbers: 5 debug, 9 info, 13 warn, 17 error, 21 fatal ...
  std::string severity_text{};
  std::string body{};
  std::vector<KeyValue> attributes{};  // in the order given; keys may repeat
};

// The key of the log field that carries a span context.
inline constexpr std::string_view kSpanContextFieldKey = "span_context";
// A log field with the current span context of ctx: a map of "trace_id" and
// "span_id" (lower-case hex) and "trace_flags" (an integer), empty when ctx
// carries no valid one. The outputs show it as it is; the agent's log bridge
// gives its record these IDs and flags instead of an attribute.
Field SpanContextField(const Context& ctx);
// The span context of such a field's value, or nothing.
std::optional<SpanContext> SpanContextOfField(const Plain& value);

class Logger {
 public:
  virtual ~Logger() = default;
  // Hands the record on; ctx may carry the current span context, which the
  // record then belongs to (its trace and span IDs and flags).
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
