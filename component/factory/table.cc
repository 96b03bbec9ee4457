/*
 * Builds the factory table by running MakeFactoryMap once per component kind.
 */
#include "component/factory/table.h"

namespace quarnel::component::factory {

namespace {

// Leaves out untouched on failure.
template <class F>
Error Fill(FactoryMap<F>& out, const std::vector<std::shared_ptr<F>>& factories) {
  Result<FactoryMap<F>> m = MakeFactoryMap(factories);
  if (!m.ok()) return m.error();
  out = std::move(*m);
  return {};
}

}  // namespace

Result<Factories> MakeFactories(const FactoryLists& lists) {
  Factories t;
  // The braced list runs all five Fill calls before the loop starts; list order decides which
  // error wins.
  for (Error err :
       {Fill(t.extensions, lists.extensions), Fill(t.receivers, lists.receivers), Fill(t.exporters, lists.exporters),
        Fill(t.processors, lists.processors), Fill(t.connectors, lists.connectors)}) {
    if (err) return err;
  }
  return t;
}

}  // namespace quarnel::component::factory
