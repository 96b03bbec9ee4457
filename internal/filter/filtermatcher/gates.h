// The feature gates that switch the legacy matchers to conditions of the
// statement language. The three are registered together, in this order, on
// the first use of any of them (the agent registers them at start):
//
//   filter.filterlog.useTSLBridge     Alpha  v0.81.0
//   filter.filtermetric.useTSLBridge  Alpha  v0.81.0
//   filter.filterspan.useTSLBridge    Alpha  v0.79.0
//
// A gate is read when a skip expression is built, never per item.
#pragma once

#include "featuregate/registry.h"

namespace quarnel::filtermatcher {

const featuregate::Gate& LogBridgeGate();
const featuregate::Gate& MetricBridgeGate();
const featuregate::Gate& SpanBridgeGate();

// Registers the three (a failed registration throws MisuseError).
void RegisterGates();

}  // namespace quarnel::filtermatcher
