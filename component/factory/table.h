// The factory table: every factory the agent can build components from, by
// kind and by component type. The distribution fills it in one place
// (components/components.cc); tests fill their own.
//
//   Result<Factories> t = MakeFactories({.processors = {passthrough::NewFactory()}});
//   if (!t.ok()) ...   // "duplicate component factory \"batch\""
//   auto f = t->processors.at(component::MustNewType("passthrough"));
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "component/connector/connector.h"
#include "component/exporter/exporter.h"
#include "component/processor/processor.h"
#include "component/receiver/receiver.h"
#include "extension/extension.h"

namespace quarnel::component::factory {

// Factories of one kind by type; a factory with a deprecated alias stands
// under both.
template <class F>
using FactoryMap = std::map<component::Type, std::shared_ptr<F>>;

struct Factories {
  FactoryMap<receiver::Factory> receivers;
  FactoryMap<processor::Factory> processors;
  FactoryMap<exporter::Factory> exporters;
  FactoryMap<extension::Factory> extensions;
  FactoryMap<connector::Factory> connectors;
};

// What MakeFactories reads: the factories of each kind, in order.
struct FactoryLists {
  std::vector<std::shared_ptr<receiver::Factory>> receivers{};
  std::vector<std::shared_ptr<processor::Factory>> processors{};
  std::vector<std::shared_ptr<exporter::Factory>> exporters{};
  std::vector<std::shared_ptr<extension::Factory>> extensions{};
  std::vector<std::shared_ptr<connector::Factory>> connectors{};
};

// Maps each factory's type, and its deprecated alias when it has one, to
// the factory, in list order. A type already in the map fails with
// "duplicate component factory %q" (the type); an alias already in the map
// with "duplicate component factory %q (alias of %q)" (the alias, the type).
template <class F>
Result<FactoryMap<F>> MakeFactoryMap(const std::vector<std::shared_ptr<F>>& factories) {
  FactoryMap<F> out;
  for (const auto& f : factories) {
    component::Type type = f->Type();
    if (out.count(type) != 0) return Errorf("duplicate component factory {}", Quote(type.String()));
    out.emplace(type, f);
    component::Type alias = f->DeprecatedAlias();
    if (alias.empty()) continue;
    if (out.count(alias) != 0) {
      return Errorf("duplicate component factory {} (alias of {})", Quote(alias.String()), Quote(type.String()));
    }
    out.emplace(alias, f);
  }
  return out;
}

// The maps of every kind, in the order extensions, receivers, exporters,
// processors, connectors; the first failure is returned.
Result<Factories> MakeFactories(const FactoryLists& lists);

}  // namespace quarnel::component::factory
