// This distribution's factory table: every component a configuration may
// name. Adding a component is one line in components.cc (see "Adding a
// component" in docs/design.md).
#pragma once

#include "component/factory/table.h"

namespace quarnel::components {

// The table, or the first duplicate type or alias found.
Result<component::factory::Factories> Components();

}  // namespace quarnel::components
