// The passthrough processor: hands every batch of every signal to the next
// consumer unchanged, refusing batches over a configured size. A test-only
// component, and the folder to copy when adding one.
#pragma once

#include <memory>

#include "component/processor/processor.h"

namespace quarnel::passthrough {

// "passthrough"
const component::Type& ComponentType();

// The factory: traces, metrics and logs at Beta, profiles at Development.
std::shared_ptr<xprocessor::Factory> NewFactory();

}  // namespace quarnel::passthrough
