/*
 * Builds the syslog receiver's factory, registering the syslog, TCP and UDP inputs and the syslog
 * parser before the adapter's factory is made.
 */
#include "receiver/syslogreceiver/factory.h"

#include "lumbra/operator/parser/syslog/syslog.h"

namespace quarnel::syslogreceiver {

std::shared_ptr<xreceiver::Factory> NewFactory() {
  input::syslog::Register();
  input::tcp::Register();
  input::udp::Register();
  parser::syslog::Register();
  return adapter::NewFactory(std::make_shared<ReceiverType>(component::MustNewType(kType), kScopeName),
                             component::StabilityLevel::Beta);
}

}  // namespace quarnel::syslogreceiver
