// What the distribution hands to the command line and the collector: the
// factory table with the service's telemetry factory and the module of every
// component type, and MakeFactoryMap/MakeModulesMap that build it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "component/factory/table.h"
#include "service/selftelemetry/factory.h"

namespace quarnel::tessark {

using ModuleMap = std::map<component::Type, std::string>;

struct Factories : component::factory::Factories {
  std::shared_ptr<service::selftelemetry::Factory> telemetry{};
  ModuleMap receiver_modules{};
  ModuleMap processor_modules{};
  ModuleMap exporter_modules{};
  ModuleMap extension_modules{};
  ModuleMap connector_modules{};
};

using component::factory::MakeFactoryMap;

// Gives every alias key of factories the module of the factory's own type;
// modules is returned extended.
template <class F>
ModuleMap MakeModulesMap(const component::factory::FactoryMap<F>& factories, ModuleMap modules) {
  for (const auto& [key, f] : factories) {
    const component::Type alias = f->DeprecatedAlias();
    if (alias.empty() || key != alias) continue;
    auto it = modules.find(f->Type());
    if (it != modules.end()) modules[alias] = it->second;
  }
  return modules;
}

}  // namespace quarnel::tessark
