// The transform processor's own functions of the span context:
// set_semconv_span_name.
#pragma once

#include <vector>

#include "tsl/functions.h"

namespace quarnel::tsl::tslspan {
class TransformContext;
}

namespace quarnel::transformprocessor::traces {

std::vector<tsl::FactoryPtr<tsl::tslspan::TransformContext>> SpanOwnFunctions();

// What each function here does, with an example the statement reference
// (docs/components/statements.md) shows and its test runs.
inline constexpr tsl::FunctionDoc kSpanDocs[] = {
    {"set_semconv_span_name",
     R"(Names the span after the semantic conventions' rules of its kind and attributes ("GET /users"), keeping the old name in an attribute when asked.)",
     R"(set_semconv_span_name("1.37.0"))", R"("GET /users")", "name"},
};

}  // namespace quarnel::transformprocessor::traces
