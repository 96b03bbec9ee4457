/*
 * Makes the receiver's factory, which hands out a default configuration that can be decoded into
 * and validated, but whose metrics function returns an error whatever it is given.
 */
#include "receiver/windowsperfcountersreceiver/factory.h"

#include "receiver/windowsperfcountersreceiver/config.h"

namespace quarnel::windowsperfcountersreceiver {

std::shared_ptr<xreceiver::Factory> NewFactory() {
  auto metrics = [](const Context&, const component::CreateSettings&, const component::ConfigPtr&,
                    consumer::ConsumerPtr<tmetric::Metrics>) -> Result<std::shared_ptr<component::Component>> {
    return Error::New("the windows perf counters receiver is only supported on Windows");
  };
  // Only the metrics slot is filled. The default configuration is built anew on each call, so
  // callers do not share one record.
  return xreceiver::NewFactory(component::MustNewType(kType), {[] { return component::NewConfig(Config{}); }},
                               {.metrics = {metrics, component::StabilityLevel::Beta},
                                .deprecated_type_alias = component::MustNewType(kDeprecatedType)});
}

}  // namespace quarnel::windowsperfcountersreceiver
