/*
 * Makes the shared connector factory, moving in type and default configuration but copying the
 * caller's options.
 */
#include "component/connector/connector.h"

namespace quarnel::connector {

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc cfg,
                                    const FactoryOptions& opts) {
  return std::make_shared<Factory>(std::move(type), std::move(cfg), opts);
}

}  // namespace quarnel::connector
