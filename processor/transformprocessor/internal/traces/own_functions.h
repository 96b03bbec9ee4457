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

}  // namespace quarnel::transformprocessor::traces
