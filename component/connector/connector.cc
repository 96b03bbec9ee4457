#include "component/connector/connector.h"

namespace quarnel::connector {

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc cfg,
                                    const std::vector<FactoryOption>& opts, component::Type deprecated_alias) {
  Slots slots;
  for (const auto& opt : opts) opt(slots);
  auto f = std::make_shared<Factory>(std::move(type), std::move(cfg), std::move(slots));
  f->SetDeprecatedAlias(std::move(deprecated_alias));
  return f;
}

}  // namespace quarnel::connector
