// set_semconv_span_name(SemconvVersion string, OriginalSpanNameAttribute
// optional string) of the span context: the span's name from its kind and
// its HTTP, RPC, database or messaging attributes, so that names carry
// operations and routes rather than concrete URLs or queries. The previous
// name goes to the given attribute when the name changes. Versions from
// 1.37.0 to 1.43.0 are accepted; the rules are the same for all of them.
#pragma once

#include <string>
#include <vector>

#include "tdata/ttrace/views.gen.h"
#include "tsl/functions.h"

namespace quarnel::tsl::tslspan {
class TransformContext;
}

namespace quarnel::transformprocessor::traces {

// The name the conventions give a span of this kind and these attributes;
// empty when no rule yields one.
std::string SemconvSpanName(ttrace::SpanKind kind, const tcommon::Map& attributes);

tsl::FactoryPtr<tsl::tslspan::TransformContext> NewSetSemconvSpanNameFactory();

}  // namespace quarnel::transformprocessor::traces
