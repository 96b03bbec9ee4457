// The factory table of the test-only components, built like the
// distribution's (components/components.h).
#pragma once

#include "component/factory/table.h"

namespace quarnel::testcomponents {

Result<component::factory::Factories> Components();

}  // namespace quarnel::testcomponents
