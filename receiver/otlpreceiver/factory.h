// The OTLP receiver's factory: type "otlp"; traces, metrics and logs
// Stable, profiles Alpha. Every signal of one configured receiver gets the
// same instance, found by the configuration it was built from.
#pragma once

#include <memory>

#include "component/receiver/receiver.h"

namespace quarnel::otlpreceiver {

// "otlp"
const component::Type& ComponentType();

std::shared_ptr<xreceiver::Factory> NewFactory();

}  // namespace quarnel::otlpreceiver
