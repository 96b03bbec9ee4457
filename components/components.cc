#include "components/components.h"

#include "extension/storage/filestorage/factory.h"
#include "processor/batchprocessor/batchprocessor.h"
#include "processor/memorylimiterprocessor/memorylimiterprocessor.h"
#include "processor/resourceprocessor/resourceprocessor.h"
#include "receiver/filelogreceiver/filelogreceiver.h"

namespace quarnel::components {

Result<component::factory::Factories> Components() {
  return component::factory::MakeFactories({
      .receivers = {filelogreceiver::NewFactory()},
      .processors = {memorylimiterprocessor::NewFactory(), batchprocessor::NewFactory(),
                     resourceprocessor::NewFactory()},
      .exporters = {},
      .extensions = {filestorage::NewFactory()},
      .connectors = {},
  });
}

}  // namespace quarnel::components
