// Receiver factories. Create functions take the context, settings, configuration and the next consumer.
// The xreceiver namespace adds the profiles signal.
//
//   auto f = receiver::NewFactory(component::MustNewType("otlp"), {[] { return component::NewConfig(Config{}); }},
//                                 {.logs = {createLogs, component::StabilityLevel::Beta}});
#pragma once

#include "component/factory/pipeline_factory.h"

namespace quarnel::receiver {

// A receiver is a component; what it receives goes to the next consumer.
using ReceiverKind = component::factory::Kind<component::factory::PlainComponent, true>;

}  // namespace quarnel::receiver

namespace quarnel {
QUARNEL_PIPELINE_KIND(receiver, xreceiver, receiver::ReceiverKind)
}  // namespace quarnel
