/*
 * Accepts a component ID whose type is the factory's own or its deprecated alias, and builds up
 * the mismatch message as each check fails.
 */
#include "component/internal/alias.h"

namespace quarnel::component {

Error ValidateComponentType(const component::Factory& factory, const component::ID& id) {
  const component::Type type = factory.Type();
  if (id.Type() == type) return {};
  std::string msg = fmt::format("component type mismatch: component ID {} does not have type {}", Quote(id.String()),
                                Quote(type.String()));
  if (auto* holder = dynamic_cast<const TypeAliasHolder*>(&factory)) {
    component::Type alias = holder->DeprecatedAlias();
    // An empty alias means there is none; comparing against it would accept an ID whose type is
    // empty.
    if (!alias.empty()) {
      if (id.Type() == alias) return {};
      msg += fmt::format(" or deprecated alias type {}", Quote(alias.String()));
    }
  }
  return Error::New(std::move(msg));
}

}  // namespace quarnel::component
