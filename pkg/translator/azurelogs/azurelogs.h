// Azure resource logs with semantic-convention names: the "records" document
// of one Event Hub event into one logs batch, one resource per resource ID
// (cloud.resource_id), one scope "tessark/azureresourcelogs" each. Records of
// the categories in categories.cc get typed attributes and the common schema;
// every other record keeps its fields as a map in its body (bodykeys.cc names
// their properties).
//
//   azurelogs::ResourceLogsUnmarshaler u{.version = "1.2.0", .logger = log};
//   Result<tlog::Logs> logs = u.UnmarshalLogs(body);
//
// Start reading at UnmarshalLogs in azurelogs.cc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "featuregate/registry.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "tdata/tlog/logs.h"

namespace quarnel::azurelogs {

inline constexpr std::string_view kScopeName = "tessark/azureresourcelogs";
inline constexpr std::string_view kEventName = "az.resource.log";
inline constexpr std::string_view kDontEmitV0GateID = "pkg.translator.azurelogs.DontEmitV0LogConventions";
inline constexpr std::string_view kEmitV1GateID = "pkg.translator.azurelogs.EmitV1LogConventions";

// Off by default; registered on first call.
const featuregate::Gate& DontEmitV0LogConventionsGate();
const featuregate::Gate& EmitV1LogConventionsGate();
inline void RegisterGates() {
  (void)DontEmitV0LogConventionsGate();
  (void)EmitV1LogConventionsGate();
}

struct ResourceLogsUnmarshaler {
  std::string version{};
  Logger logger{};
  std::vector<std::string> time_formats{};

  // "JSON parse failed: ..." for a document that does not decode; the gate
  // error when only DontEmitV0LogConventions is on. Reads both gates per call.
  Result<tlog::Logs> UnmarshalLogs(std::string_view body) const;
};

}  // namespace quarnel::azurelogs
