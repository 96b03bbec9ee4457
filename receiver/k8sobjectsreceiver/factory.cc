/*
 * Builds the receiver factory: default configuration, a logs constructor at beta level and the
 * deprecated type alias. NewFactory passes default watch timing to NewFactoryWithTiming, whose
 * constructor hands it on to NewReceiver.
 */
#include "receiver/k8sobjectsreceiver/factory.h"

#include "receiver/k8sobjectsreceiver/k8sobjectsreceiver.h"

namespace quarnel::k8sobjectsreceiver {

std::shared_ptr<xreceiver::Factory> NewFactoryWithTiming(k8sinventory::WatchTiming timing) {
  // Holds its own copy of timing, since it runs after NewFactoryWithTiming has returned. A
  // configuration of another record type gives an error here instead of a receiver.
  auto logs = [timing](const Context&, const component::CreateSettings& set, component::ConfigPtr cfg,
                       consumer::ConsumerPtr<tlog::Logs> next) -> Result<std::shared_ptr<component::Component>> {
    const Config* c = component::RecordOf<Config>(cfg);
    if (c == nullptr) return Error::New("configuration is not a Kubernetes objects receiver configuration");
    return NewReceiver(*c, set, std::move(next), timing);
  };
  return xreceiver::NewFactory(component::MustNewType(kType),
                               {[] { return component::NewConfig(CreateDefaultConfig()); }},
                               {.logs = {logs, component::StabilityLevel::Beta},
                                .deprecated_type_alias = component::MustNewType(kDeprecatedType)});
}

std::shared_ptr<xreceiver::Factory> NewFactory() { return NewFactoryWithTiming({}); }

}  // namespace quarnel::k8sobjectsreceiver
