// This distribution's factory table: every component a configuration may
// name. Adding a component is one line in components.cc (see "Adding a
// component" in docs/design.md).
#pragma once

#include "component/factory/table.h"
#include "tessark/factories.h"

namespace quarnel::components {

// The table, or the first duplicate type or alias found.
Result<component::factory::Factories> Components();

// The table with the service's telemetry factory and the module of every
// component type (aliases included), as the command line and the collector
// take it.
Result<tessark::Factories> Distribution();

}  // namespace quarnel::components
