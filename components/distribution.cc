/*
 * Completes the factory table with the telemetry factory and a module string for each component
 * type; ModulesOf derives those strings from the maps Distribution has already filled.
 */
#include "components/components.h"
#include "service/conftelemetry/conftelemetry.h"

namespace quarnel::components {
namespace {

// The module of a component: the package that provides it and its version.
template <class F>
tessark::ModuleMap ModulesOf(const component::factory::FactoryMap<F>& m, std::string_view kind) {
  tessark::ModuleMap out;
  for (const auto& [type, f] : m) {
    // An alias entry has a key that differs from its factory's type. It is skipped here, and
    // MakeModulesMap gives it the module of its type.
    if (f->Type() != type) continue;
    std::string version = type.String() == "k8s_attributes" ? "v1.2.0" : "v0.163.0";
    // For example, type memory_limiter of kind "processor" gives
    // "quarnel-agent/processor/memory_limiter v0.163.0".
    out[type] = "quarnel-agent/" + std::string(kind) + "/" + type.String() + " " + version;
  }
  return tessark::MakeModulesMap(m, std::move(out));
}

}  // namespace

Result<tessark::Factories> Distribution() {
  Result<component::factory::Factories> table = Components();
  if (!table.ok()) return table.error();
  tessark::Factories f;
  // Assigns only the base part of f, the component maps. This has to come before the ModulesOf
  // calls, which read those maps from f; table is moved from afterwards.
  static_cast<component::factory::Factories&>(f) = std::move(*table);
  f.telemetry = service::conftelemetry::NewFactory();
  f.receiver_modules = ModulesOf(f.receivers, "receiver");
  f.processor_modules = ModulesOf(f.processors, "processor");
  f.exporter_modules = ModulesOf(f.exporters, "exporter");
  f.extension_modules = ModulesOf(f.extensions, "extension");
  f.connector_modules = ModulesOf(f.connectors, "connector");
  return f;
}

}  // namespace quarnel::components
