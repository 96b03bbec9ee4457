#include "components/components.h"

#include "extension/healthcheckextension/factory.h"
#include "extension/storage/filestorage/factory.h"
#include "processor/batchprocessor/batchprocessor.h"
#include "processor/memorylimiterprocessor/memorylimiterprocessor.h"
#include "processor/resourceprocessor/resourceprocessor.h"

namespace quarnel::components {

Result<component::factory::Factories> Components() {
  return component::factory::MakeFactories({
      .receivers = {},
      .processors = {memorylimiterprocessor::NewFactory(), batchprocessor::NewFactory(),
                     resourceprocessor::NewFactory()},
      .exporters = {},
      .extensions = {filestorage::NewFactory(), healthcheckextension::NewFactory()},
      .connectors = {},
  });
}

}  // namespace quarnel::components
