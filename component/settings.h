// The settings every factory create call receives.
#pragma once

#include "component/component.h"
#include "component/identity.h"

namespace quarnel::component {

struct CreateSettings {
  component::ID id;
  TelemetrySettings telemetry;
  component::BuildInfo build_info;
};

}  // namespace quarnel::component
