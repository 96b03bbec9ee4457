// Azure resource logs and application request records, first translation:
// the "records" document of one Event Hub event into logs (attribute names of
// the older convention set: azure.category, azure.resource.id ...) or into
// server spans.
//
//   azure::ResourceLogsUnmarshaler u{.version = "1.2.0", .logger = log};
//   Result<tlog::Logs> logs = u.UnmarshalLogs(body);
//
// Start reading at UnmarshalLogs in azure.cc; the request records are
// UnmarshalTraces below it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "tdata/tcommon/ids.h"
#include "tdata/tlog/logs.h"
#include "tdata/ttrace/traces.h"

namespace quarnel::azure {

// The scope name of the logs and telemetry.sdk.name of the traces.
inline constexpr std::string_view kScopeName = "tessark/pkg/translator/azure";
// telemetry.sdk.language as the semantic conventions spell this implementation's language.
inline constexpr std::string_view kSdkLanguage = "cpp";

struct ResourceLogsUnmarshaler {
  std::string version{};
  Logger logger{};
  std::vector<std::string> time_formats{};

  // A document that does not decode, or a value that cannot become an
  // attribute, is an error (the event is not delivered).
  Result<tlog::Logs> UnmarshalLogs(std::string_view body) const;
};

struct TracesUnmarshaler {
  std::string version{};
  Logger logger{};
  std::vector<std::string> time_formats{};

  Result<ttrace::Traces> UnmarshalTraces(std::string_view body) const;
};

// Standard hexadecimal (either case, even length) into the identifier, the
// first 16 (8) bytes used, a shorter text leaving the rest zero. An empty text
// is the all-zero identifier.
Result<tcommon::TraceID> TraceIDFromHex(std::string_view hex);
Result<tcommon::SpanID> SpanIDFromHex(std::string_view hex);

}  // namespace quarnel::azure
