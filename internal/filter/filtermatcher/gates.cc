/*
 * Keeps the three registered gates as references in one function-local static and serves every
 * accessor from it. Whichever accessor or RegisterGates runs first registers all three; later
 * calls only read the static.
 */
#include "internal/filter/filtermatcher/gates.h"

namespace quarnel::filtermatcher {

namespace {

using featuregate::Gate;
using featuregate::Stage;

// A single aggregate, so that one initialization covers all three gates and none can be handed out
// while another is still unregistered.
struct Gates {
  const Gate& log;
  const Gate& metric;
  const Gate& span;
};

const Gates& AllGates() {
  // Initialized once, even when threads arrive here together, with the members evaluated in the
  // order written. A registration that throws leaves the static uninitialized, and the next call
  // runs the whole initializer again.
  static const Gates gates = {
      .log = featuregate::GlobalRegistry().MustRegister(
          "filter.filterlog.useTSLBridge", Stage::Alpha,
          {.description = "When enabled, filterlog will convert filterlog configuration to TSL and use filtertsl "
                          "evaluation",
           .reference_url = "https://github.com/quarnel/quarnel-agent/issues/filter-tsl-bridge",
           .from_version = "v0.81.0"}),
      .metric = featuregate::GlobalRegistry().MustRegister(
          "filter.filtermetric.useTSLBridge", Stage::Alpha,
          {.description = "When enabled, filtermetric will convert filtermetric configuration to TSL and use "
                          "filtertsl evaluation",
           .reference_url = "https://github.com/quarnel/quarnel-agent/issues/filter-tsl-bridge",
           .from_version = "v0.81.0"}),
      .span = featuregate::GlobalRegistry().MustRegister(
          "filter.filterspan.useTSLBridge", Stage::Alpha,
          {.description = "When enabled, filterspan will convert filterspan configuration to TSL and use filtertsl "
                          "evaluation",
           .reference_url = "https://github.com/quarnel/quarnel-agent/issues/filter-tsl-bridge",
           .from_version = "v0.79.0"}),
  };
  return gates;
}

}  // namespace

const Gate& LogBridgeGate() { return AllGates().log; }
const Gate& MetricBridgeGate() { return AllGates().metric; }
const Gate& SpanBridgeGate() { return AllGates().span; }
// The result is dropped because only the side effect of the first call matters.
void RegisterGates() { (void)AllGates(); }

}  // namespace quarnel::filtermatcher
