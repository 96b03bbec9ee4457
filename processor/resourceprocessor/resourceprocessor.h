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
#include <vector>

#include "component/processor/processor.h"
#include "internal/coreinternal/attraction/attraction.h"

namespace quarnel::resourceprocessor {

struct Config {
  std::vector<attraction::ActionKeyValue> attributes{};

  static cfgmap::FieldList<Config> Fields() {
    return {
        cfgmap::Field("attributes", &Config::attributes).Doc("The actions on resource attributes, applied in order.")};
  }
  // "missing required field "attributes"" for an empty list.
  Error Validate() const;
};

// "resource"
const component::Type& ComponentType();

// Traces, metrics and logs at Beta, profiles at Development.
std::shared_ptr<xprocessor::Factory> NewFactory();

}  // namespace quarnel::resourceprocessor
