// This distribution's factory table: every component a configuration may
// name. Adding a component is one line in components.cc (see "Adding a
// component" in docs/design.md).
#pragma once

#include "component/factory/table.h"
#include "tessark/factories.h"

namespace quarnel::components {

// The table, or the first duplicate type or alias found.
Result<component::factory::Factories> Components();

// Registers every feature gate of the libraries and components the
// distribution links in the process-wide registry (a failure stops the
// program). The program calls it first thing, before the command line
// reads --feature-gates; a gate left out of it is unknown there. Adding a
// gate: call its accessor, or its package's RegisterGates, here
// (components/gates.cc); components/gates_test.cc compares the registry with
// the gates the sources define.
void RegisterGates();

// The table with the service's telemetry factory and the module of every
// component type (aliases included), as the command line and the collector
// take it.
Result<tessark::Factories> Distribution();

}  // namespace quarnel::components
