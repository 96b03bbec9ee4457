// The Prometheus receiver's factory (type `prometheus`, metrics, beta),
// for the component table; the receiver itself is in receiver.h.
#pragma once

#include <memory>

#include "component/receiver/receiver.h"

namespace quarnel::prometheusreceiver {

std::shared_ptr<xreceiver::Factory> NewFactory();

// Registers the receiver's gates and the translator's in the process-wide
// registry; the factory calls it too.
void RegisterGates();

}  // namespace quarnel::prometheusreceiver
