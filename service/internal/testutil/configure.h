// A component's configuration as the service makes it: the factory's
// default, the YAML section decoded over it, then the validation walk.
#pragma once

#include <string_view>

#include "cfgmap/yaml.h"
#include "component/config.h"

namespace quarnel::service::testutil {

template <typename FactoryPtr>
Result<component::ConfigPtr> Configure(const FactoryPtr& factory, std::string_view yaml) {
  component::ConfigPtr cfg = factory->CreateDefaultConfig();
  Result<cfgmap::Value> v = cfgmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  cfgmap::Conf section = v->IsMap() ? cfgmap::Conf::NewFromStringMap(v->map()) : cfgmap::Conf::New();
  if (Error err = section.Unmarshal(cfg.get())) return err;
  if (Error err = cfgmap::Validate(*cfg)) return err;
  return cfg;
}

// The same, as a copy of the component's configuration record.
template <typename Record, typename FactoryPtr>
Result<Record> ConfigureRecord(const FactoryPtr& factory, std::string_view yaml) {
  Result<component::ConfigPtr> cfg = Configure(factory, yaml);
  if (!cfg.ok()) return cfg.error();
  return *component::RecordOf<Record>(*cfg);
}

}  // namespace quarnel::service::testutil
