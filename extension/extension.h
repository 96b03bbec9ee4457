// Extensions: components with Start and Shutdown only, and their factory.
#pragma once

#include <functional>
#include <memory>
#include <set>

#include "component/component.h"
#include "component/internal/alias.h"
#include "component/settings.h"
#include "extension/references.h"

namespace quarnel::extension {

using Extension = component::Component;
using Settings = component::CreateSettings;

using CreateFunc = std::function<Result<std::shared_ptr<Extension>>(const Context&, const Settings&,
                                                                    std::shared_ptr<component::Config>)>;

class Factory : public component::Factory, public component::TypeAliasHolder {
 public:
  // Checks the component type (or alias) of the settings' ID, then calls the
  // create function.
  virtual Result<std::shared_ptr<Extension>> Create(const Context& ctx, const Settings& set,
                                                    std::shared_ptr<component::Config> cfg) const = 0;
  virtual component::StabilityLevel Stability() const = 0;
  // What every extension it creates offers the components that name it
  // (checked against the configuration before anything is built).
  virtual std::set<Offer> Offers() const = 0;
};

// create must be set (MisuseError otherwise). offers: what the created
// extensions offer (Factory::Offers); each must be a base the extension
// implements.
std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc create_default_config,
                                    CreateFunc create, component::StabilityLevel stability,
                                    std::set<Offer> offers = {});

}  // namespace quarnel::extension
