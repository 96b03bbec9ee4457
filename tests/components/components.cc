#include "tests/components/components.h"

namespace quarnel::testcomponents {

Result<component::factory::Factories> Components() {
  return component::factory::MakeFactories({
      .receivers = {},
      .processors = {},
      .exporters = {},
      .extensions = {},
      .connectors = {},
  });
}

}  // namespace quarnel::testcomponents
