/*
 * Keeps the component type and the feature gate in function-local statics, so each is created
 * once, on first use.
 */
#include "processor/transformprocessor/internal/metadata/metadata.h"

namespace quarnel::transformprocessor::metadata {

const component::Type& Type() {
  static const component::Type type = component::MustNewType("transform");
  return type;
}

const featuregate::Gate& FlattenLogsGate() {
  static const featuregate::Gate& gate = featuregate::GlobalRegistry().MustRegister(
      "transform.flatten.logs", featuregate::Stage::Alpha,
      {.description = "Flatten log data prior to transformation so every record has a unique copy of the resource and "
                      "scope. Regroups logs based on resource and scope after transformations.",
       .from_version = "v0.103.0"});
  return gate;
}

// Called for the side effect: touching the gate here puts it in the global registry before
// anything else asks for it.
void RegisterGates() {
  (void)Type();
  (void)FlattenLogsGate();
}

}  // namespace quarnel::transformprocessor::metadata
