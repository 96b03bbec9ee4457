// The Azure translators on any document: the first byte picks the
// translator (and for the semantic-convention one the gates and whether the
// input is the properties of a category), the rest is the body. Each
// translates or fails without a fault; a batch never holds more log records
// or spans than the document has objects, no log record holds a key twice in
// its attributes or body, and the address splitter's parts are pieces of its
// input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "internal/coreinternal/parseutils/url.h"
#include "pkg/translator/azure/azure.h"
#include "pkg/translator/azure/metrics.h"
#include "pkg/translator/azure/timestamp.h"
#include "pkg/translator/azurelogs/azurelogs.h"
#include "pkg/translator/azurelogs/internal.h"

using namespace quarnel;

namespace {

size_t Objects(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += c == '{';
  return n;
}

// No key of the map written twice.
bool DistinctKeys(const tcommon::Map& m) {
  std::set<std::string_view> keys;
  for (auto [k, v] : m.All()) keys.insert(k);
  return keys.size() == static_cast<size_t>(m.Len());
}

// Every record's attributes, and its body when that is a map, without a
// key written twice.
bool DistinctRecordKeys(const tlog::Logs& logs) {
  for (auto [i, rl] : logs.ResourceLogs().All()) {
    for (auto [j, sl] : rl.ScopeLogs().All()) {
      for (auto [n, r] : sl.LogRecords().All()) {
        if (!DistinctKeys(r.Attributes())) return false;
        if (r.Body().Type() == tcommon::ValueType::Map && !DistinctKeys(r.Body().Map())) return false;
      }
    }
  }
  return true;
}

const char* const kCategories[] = {"AzureCdnAccessLog",
                                   "FrontDoorAccessLog",
                                   "FrontDoorWebApplicationFirewallLog",
                                   "Administrative",
                                   "Alert",
                                   "Autoscale",
                                   "Policy",
                                   "Recommendation",
                                   "Security",
                                   "ServiceHealth",
                                   "ResourceHealth",
                                   "AppServiceHTTPLogs"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<std::string> layouts = {"01/02/2006 15:04:05"};
  switch (pick % 6) {
    case 0: {
      azure::ResourceLogsUnmarshaler u{.time_formats = layouts};
      Result<tlog::Logs> logs = u.UnmarshalLogs(body);
      if (logs.ok() && static_cast<size_t>(logs->LogRecordCount()) > Objects(body)) std::abort();
      if (logs.ok() && !DistinctRecordKeys(*logs)) std::abort();
      break;
    }
    case 1: {
      azure::TracesUnmarshaler u{.time_formats = layouts};
      Result<ttrace::Traces> traces = u.UnmarshalTraces(body);
      if (traces.ok() && static_cast<size_t>(traces->SpanCount()) > Objects(body)) std::abort();
      break;
    }
    case 2: {
      azure::ResourceMetricsUnmarshaler u{.time_formats = layouts, .aggregation = (pick & 8) ? "average" : ""};
      Result<tmetric::Metrics> m = u.UnmarshalMetrics(body);
      if (m.ok() && static_cast<size_t>(m->ResourceMetrics().Len()) > Objects(body)) std::abort();
      break;
    }
    case 3: {
      azurelogs::RegisterGates();
      (void)featuregate::GlobalRegistry().Set(azurelogs::kDontEmitV0GateID, (pick & 8) != 0);
      (void)featuregate::GlobalRegistry().Set(azurelogs::kEmitV1GateID, (pick & 16) != 0);
      azurelogs::ResourceLogsUnmarshaler u{.time_formats = layouts};
      Result<tlog::Logs> logs = u.UnmarshalLogs(body);
      if (logs.ok() && static_cast<size_t>(logs->LogRecordCount()) > Objects(body)) std::abort();
      if (logs.ok() && !DistinctRecordKeys(*logs)) std::abort();
      break;
    }
    case 4: {
      tdata::Owned<tcommon::Map> attrs = tcommon::NewMap();
      (void)azurelogs::AddRecordAttributes(kCategories[(pick >> 3) % std::size(kCategories)], body, *attrs);
      if (!DistinctKeys(*attrs)) std::abort();
      break;
    }
    default: {
      std::string_view host, port;
      if (!azurelogs::SplitHostPort(body, host, port)) {
        const auto inside = [&](std::string_view part) {
          return part.empty() || (part.data() >= body.data() && part.data() + part.size() <= body.data() + body.size());
        };
        if (!inside(host) || !inside(port)) std::abort();
      }
      (void)azure::ParseIso8601(body);
      // The request URI's own splitter agrees with the general URL parser:
      // the same faults and errors, the same components.
      std::string buf;
      azurelogs::URIComponents c;
      const Error err = azurelogs::SplitRequestURI(body, c, buf);
      const Result<parseutils::URL> u = parseutils::ParseURL(body);
      if (!err != u.ok()) std::abort();
      if (err && err.Message() != u.error().Message()) std::abort();
      if (!err && (c.scheme != u->scheme || c.port != u->Port() || c.path != u->path || c.query != u->raw_query ||
                   c.fragment != u->fragment)) {
        std::abort();
      }
      break;
    }
  }
  return 0;
}
