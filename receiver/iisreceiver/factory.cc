/*
 * Builds a factory whose default configuration is a normal Config, so a section can be decoded and
 * validated, while its metrics creation function ignores its arguments and returns the
 * unsupported-platform error.
 */
#include "receiver/iisreceiver/factory.h"

#include "receiver/iisreceiver/config.h"

namespace quarnel::iisreceiver {

std::shared_ptr<xreceiver::Factory> NewFactory() {
  auto metrics = [](const Context&, const component::CreateSettings&, const component::ConfigPtr&,
                    consumer::ConsumerPtr<tmetric::Metrics>) -> Result<std::shared_ptr<component::Component>> {
    return Error::New("the iis receiver is only supported on Windows");
  };
  return xreceiver::NewFactory(component::MustNewType(metadata::kType), {[] { return component::NewConfig(Config{}); }},
                               {.metrics = {metrics, component::StabilityLevel::Beta}});
}

}  // namespace quarnel::iisreceiver
