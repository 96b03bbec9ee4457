#include "components/components.h"

namespace quarnel::components {

Result<component::factory::Factories> Components() {
  return component::factory::MakeFactories({
      .receivers = {},
      .processors = {},
      .exporters = {},
      .extensions = {},
      .connectors = {},
  });
}

}  // namespace quarnel::components
