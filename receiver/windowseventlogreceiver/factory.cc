/*
 * Builds a factory whose configuration half works and whose create function fails with a fixed
 * error. Making a factory also registers the feature gate, so the gate is known once the first
 * factory exists.
 */
#include "receiver/windowseventlogreceiver/factory.h"

namespace quarnel::windowseventlogreceiver {

const featuregate::Gate& DomainControllersAutodiscoveryGate() {
  // The function-local static makes registration happen once, on the first call; later calls,
  // including those from further factories, return the same gate.
  static const featuregate::Gate& gate = featuregate::GlobalRegistry().MustRegister(
      "domainControllers.autodiscovery", featuregate::Stage::Alpha,
      {.description = "When enabled and is remote automatically discover domain controllers through joined "
                      "controllers and  start collecting logs from specified channel.",
       .from_version = "v0.150.0"});
  return gate;
}

std::shared_ptr<xreceiver::Factory> NewFactory() {
  (void)DomainControllersAutodiscoveryGate();
  // The parameters are unnamed because the result depends on none of them.
  auto logs = [](const Context&, const receiver::Settings&, component::ConfigPtr,
                 consumer::ConsumerPtr<tlog::Logs>) -> Result<std::shared_ptr<receiver::Logs>> {
    return Error::New("windows eventlog receiver is only supported on Windows");
  };
  return xreceiver::NewFactory(component::MustNewType(kType), {[] { return component::NewConfig(WindowsLogConfig{}); }},
                               {.logs = {logs, component::StabilityLevel::Beta},
                                .deprecated_type_alias = component::MustNewType(kDeprecatedType)});
}

}  // namespace quarnel::windowseventlogreceiver
