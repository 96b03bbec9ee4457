// The attributes processor: applies a list of attribute actions to the
// attributes of spans, log records and metric data points, optionally only
// to the items that a legacy include/exclude filter selects. Resources,
// scopes, span events, links and exemplars are not touched.
//
//   processors:
//     attributes:
//       include:
//         match_type: strict
//         services: [checkout]
//       actions:
//         - {key: deployment.environment, value: prod, action: upsert}
//         - {key: enduser.ip, from_context: client.address, action: upsert}
//
// Validation: "missing required field "actions"" for an empty action list.
// include and exclude are checked when a processor is created: spans and
// logs with the span and log validation of filterconfig, metrics after
// conversion to metric properties (filterconfig's metric messages); faults in
// the actions fail creation with attraction's texts. An item is changed when
// it matches include (if set) and does not match exclude (if set); a
// failing match (an expression of a metric filter) fails the batch, with
// the items before it already changed.
#pragma once

#include <memory>

#include "component/processor/processor.h"
#include "processor/attributesprocessor/config.h"

namespace quarnel::attributesprocessor {

// "attributes"
const component::Type& ComponentType();

// Traces, metrics and logs at Beta; no profiles.
std::shared_ptr<processor::Factory> NewFactory();

}  // namespace quarnel::attributesprocessor
