/*
 * Lists a single processor factory and leaves the other component kinds empty; MakeFactories turns
 * the lists into a table or an error.
 */
#include "tests/components/components.h"

#include "tests/components/passthrough/factory.h"

namespace quarnel::testcomponents {

Result<component::factory::Factories> Components() {
  return component::factory::MakeFactories({
      .receivers = {},
      .processors = {passthrough::NewFactory()},
      .exporters = {},
      .extensions = {},
      .connectors = {},
  });
}

}  // namespace quarnel::testcomponents
