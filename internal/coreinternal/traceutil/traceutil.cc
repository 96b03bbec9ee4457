/*
 * Maps span kinds to string literals, so the returned views stay valid for the whole program.
 */
#include "internal/coreinternal/traceutil/traceutil.h"

#include <cstdint>

namespace quarnel::traceutil {

std::string_view SpanKindStr(ttrace::SpanKind kind) {
  // Switches on the raw number, so 6 or -1 reaches default and gives "".
  switch (static_cast<int32_t>(kind)) {
    case 0: return "SPAN_KIND_UNSPECIFIED";
    case 1: return "SPAN_KIND_INTERNAL";
    case 2: return "SPAN_KIND_SERVER";
    case 3: return "SPAN_KIND_CLIENT";
    case 4: return "SPAN_KIND_PRODUCER";
    case 5: return "SPAN_KIND_CONSUMER";
    default: return "";
  }
}

}  // namespace quarnel::traceutil
