// The transform processor's component type and feature gate.
#pragma once

#include "component/identity.h"
#include "featuregate/registry.h"

namespace quarnel::transformprocessor::metadata {

// "transform"
const component::Type& Type();

// transform.flatten.logs (alpha, from v0.103.0): allows flatten_data.
const featuregate::Gate& FlattenLogsGate();

// Registers the gate (call at start-up, before the command line applies).
void RegisterGates();

}  // namespace quarnel::transformprocessor::metadata
