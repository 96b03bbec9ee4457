// The JSON form of an entry, as the file and stdout outputs write it: one
// object with the keys "observed_timestamp", "timestamp", "body",
// "attributes", "resource", "severity_text", "span_id", "trace_id",
// "trace_flags", "severity", "scope_name" (empty maps, texts and ids left
// out), map keys sorted, byte strings in Base64, times in RFC 3339.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "lumbra/entry/entry.h"

namespace quarnel::entry {

struct JsonOptions {
  // Write <, > and & inside strings as \u003c, \u003e and \u0026.
  bool escape_html = true;
};

// Fails for a value without a JSON form (a NaN or an infinite float).
Error AppendJSON(std::string& out, const Entry& e, const JsonOptions& opts = {});
Error AppendJSON(std::string& out, const Value& v, const JsonOptions& opts = {});

}  // namespace quarnel::entry
