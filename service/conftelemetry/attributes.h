// The agent's own attribute values written into data-model maps, for the
// OTLP forms of its metrics, spans and log records.
#pragma once

#include <string>

#include "component/telemetry/telemetry.h"
#include "tdata/tcommon/value.h"

namespace quarnel::service::conftelemetry {

// Puts the value under key, as the data-model value of its kind (lists as
// slices, plain values through their raw form).
void PutAttribute(const tcommon::Map& m, const std::string& key, const telemetry::Value& v);
void PutAttributes(const tcommon::Map& m, const telemetry::AttributeSet& attrs);

}  // namespace quarnel::service::conftelemetry
