// Texts of span fields as the trace data model names them.
#pragma once

#include <string_view>

#include "tdata/ttrace/traces.h"

namespace quarnel::traceutil {

// "SPAN_KIND_UNSPECIFIED", "SPAN_KIND_INTERNAL", "SPAN_KIND_SERVER",
// "SPAN_KIND_CLIENT", "SPAN_KIND_PRODUCER", "SPAN_KIND_CONSUMER"; "" for any
// other number.
std::string_view SpanKindStr(ttrace::SpanKind kind);

}  // namespace quarnel::traceutil
