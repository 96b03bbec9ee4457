// Cluster objects as log batches: one resource entry per namespace (in the
// order the namespaces first appear; `k8s.namespace.name` unless empty),
// one scope entry each, one record per object with `k8s.resource.name` and
// the object as a map body. A watch event's record carries {"type",
// "object"} as its body and, when the object has a name, `event.domain`
// "k8s" and `event.name`.
//
// Objects of the resource "secrets" keep the keys under data and
// stringData, each value replaced by "[REDACTED]".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/k8sclient/object.h"
#include "internal/k8sinventory/watch.h"
#include "tdata/tcommon/ids.h"
#include "tdata/tcommon/value.h"
#include "tdata/tlog/logs.h"

namespace quarnel::k8sobjectsreceiver {

inline constexpr std::string_view kScopeName = "quarnel/k8sobjectsreceiver";
inline constexpr std::string_view kRedacted = "[REDACTED]";

// The JSON text of one object into out (an empty map first). Fails on text
// that is not one JSON object, or past the client's size and depth limits.
Error JsonToMap(std::string_view json, const tcommon::Map& out);

struct LogSettings {
  std::string resource{};  // the entry's resolved resource name
  std::string version{};   // the build version, the scope's version
};

Result<tlog::Logs> PullObjectsToLogData(const std::vector<k8sclient::ObjectPtr>& objects, tcommon::Timestamp now,
                                        const LogSettings& s);
// "received data that wasnt unstructure, <event>" for an event without an object.
Result<tlog::Logs> WatchObjectsToLogData(const k8sinventory::Event& event, tcommon::Timestamp now,
                                         const LogSettings& s);

}  // namespace quarnel::k8sobjectsreceiver
