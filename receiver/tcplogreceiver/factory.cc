/*
 * Builds the tcp_log receiver's factory, registering the TCP input first and passing the older
 * type name as a deprecated alias.
 */
#include "receiver/tcplogreceiver/factory.h"

namespace quarnel::tcplogreceiver {
std::shared_ptr<xreceiver::Factory> NewFactory() {
  input::tcp::Register();
  return adapter::NewFactory(std::make_shared<ReceiverType>(component::MustNewType(kType), kScopeName),
                             component::StabilityLevel::Alpha,
                             {.deprecated_type_alias = component::MustNewType(kDeprecatedType)});
}

}  // namespace quarnel::tcplogreceiver
