// The resource processor: applies a list of attribute actions to the
// attributes of every resource of every batch (traces, metrics, logs and
// profiles). Scopes, records and data points are not touched.
//
//   processors:
//     resource:
//       attributes:
//         - {key: deployment.environment, value: prod, action: upsert}
//         - {pattern: ^secret\., action: hash}
#pragma once

#include <memory>

#include "component/processor/processor.h"
#include "processor/resourceprocessor/config.h"

namespace quarnel::resourceprocessor {

// "resource"
const component::Type& ComponentType();

// Traces, metrics and logs at Beta, profiles at Development.
std::shared_ptr<xprocessor::Factory> NewFactory();

}  // namespace quarnel::resourceprocessor
