// Receiver factories. Create functions take the context, settings, configuration and the next consumer.
//
//   auto f = receiver::NewFactory(component::MustNewType("otlp"), {[] { return component::NewConfig(Config{}); }},
//                                 {receiver::WithLogs(createLogs, component::StabilityLevel::Beta)});
#pragma once

#include "component/factory/pipeline_factory.h"

namespace quarnel::receiver {

// A receiver is a component; what it receives goes to the next consumer.
struct ReceiverKind {
  template <class B>
  using Comp = component::Component;
  static constexpr bool kHasNext = true;
};

QUARNEL_PIPELINE_FACTORY_NAMES(ReceiverKind)

}  // namespace quarnel::receiver

// The same kind with the profiles signal.
namespace quarnel::xreceiver {

QUARNEL_PIPELINE_XFACTORY_NAMES(receiver::ReceiverKind)

}  // namespace quarnel::xreceiver
