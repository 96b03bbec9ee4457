/*
 * Registers the journald input, then wraps a ReceiverType made from kType and kScopeName in the
 * adapter's factory.
 */
#include "receiver/journaldreceiver/factory.h"

namespace quarnel::journaldreceiver {
std::shared_ptr<xreceiver::Factory> NewFactory() {
  input::journald::Register();
  return adapter::NewFactory(std::make_shared<ReceiverType>(component::MustNewType(kType), kScopeName),
                             component::StabilityLevel::Alpha);
}

}  // namespace quarnel::journaldreceiver
