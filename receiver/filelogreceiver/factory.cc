/*
 * Registers the file consumer's gates and the `file_input` operator before building the adapter's
 * factory, so both are in place before a caller can get a default configuration or create a
 * receiver.
 */
#include "receiver/filelogreceiver/factory.h"

#include "lumbra/fileconsumer/internal/metadata/metadata.h"
#include "receiver/filelogreceiver/internal/metadata/metadata.h"

namespace quarnel::filelogreceiver {

std::shared_ptr<xreceiver::Factory> NewFactory() {
  fileconsumer::metadata::RegisterGates();
  fileinput::Register();
  return adapter::NewFactory(std::make_shared<ReceiverType>(metadata::Type(), metadata::kScopeName),
                             component::StabilityLevel::Beta, {.deprecated_type_alias = metadata::DeprecatedType()});
}

}  // namespace quarnel::filelogreceiver
