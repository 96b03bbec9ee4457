// The transform processor's own functions of the log context: ParseCEF,
// ParseLEEF, ParseCLF, ParseELF.
#pragma once

#include <vector>

#include "tsl/functions.h"

namespace quarnel::tsl::tsllog {
class TransformContext;
}

namespace quarnel::transformprocessor::logs {

std::vector<tsl::FactoryPtr<tsl::tsllog::TransformContext>> LogOwnFunctions();

}  // namespace quarnel::transformprocessor::logs
