// Deprecated type aliases of factories and the component type check.
#pragma once

#include "component/component.h"
#include "component/identity.h"
#include "internal/base/error.h"

namespace quarnel::component {

// Offered by every factory: its deprecated alias type (empty when none).
class TypeAliasHolder {
 public:
  virtual ~TypeAliasHolder() = default;
  virtual component::Type DeprecatedAlias() const = 0;
  virtual void SetDeprecatedAlias(component::Type alias) = 0;
};

// The alias storage each factory record owns.
class TypeAlias final : public TypeAliasHolder {
 public:
  component::Type DeprecatedAlias() const override { return alias_; }
  void SetDeprecatedAlias(component::Type alias) override { alias_ = std::move(alias); }

 private:
  component::Type alias_;
};

// Accepts an ID whose type is the factory's type or its alias; otherwise
// "component type mismatch: component ID %q does not have type %q", followed
// by " or deprecated alias type %q" when the factory has an alias.
Error ValidateComponentType(const component::Factory& factory, const component::ID& id);

}  // namespace quarnel::component
