#include "components/components.h"

#include "extension/storage/filestorage/factory.h"

namespace quarnel::components {

Result<component::factory::Factories> Components() {
  return component::factory::MakeFactories({
      .receivers = {},
      .processors = {},
      .exporters = {},
      .extensions = {filestorage::NewFactory()},
      .connectors = {},
  });
}

}  // namespace quarnel::components
