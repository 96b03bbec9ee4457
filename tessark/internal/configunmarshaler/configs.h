// One component section of the configuration ("receivers", "processors" ...)
// decoded entry by entry over the default configuration of the entry's
// factory, so every record starts from its factory's defaults.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cfgmap/codec.h"
#include "component/config.h"
#include "component/factory/table.h"
#include "component/identity.h"
#include "internal/base/error.h"

namespace quarnel::configunmarshaler {

using ConfigMap = std::map<component::ID, component::ConfigPtr>;

// "the logging exporter has been deprecated, use the debug exporter
// instead" for the type "logging"; otherwise "unknown type: %q for id: %q
// (valid values: %v)" listing every key of the kind's factory map, then
// "; did you mean `x`?" when a type is close: the factory's own type when
// the closest key is a deprecated alias (type_of: alias to type), so that
// `filelogs` is told `file_log`.
Error ErrorUnknownType(const component::ID& id, const std::vector<component::Type>& known,
                       const std::map<std::string, std::string>& type_of = {});
// "error reading configuration for %q: %w".
Error ErrorUnmarshalError(const component::ID& id, const Error& cause);

template <class F>
class Configs {
 public:
  Configs() = default;
  explicit Configs(component::factory::FactoryMap<F> factories) : factories_(std::move(factories)) {}

  // Decodes the section: each key a component ID, each value a map (or
  // nothing) decoded over the factory's default configuration. Errors name
  // the source of the entry (or, inside it, of the key they concern).
  Error Unmarshal(cfgmap::Conf& conf) {
    std::map<component::ID, std::map<std::string, cfgmap::Value>> raw;
    if (Error err = conf.Unmarshal(&raw)) return err;
    cfgs_.clear();
    for (const auto& [id, unused] : raw) {
      const std::string key = id.String();
      auto named = [&](Error err) {
        return conf.Sources() ? cfgmap::WithSource(conf.SourceOf(key), std::move(err)) : err;
      };
      auto f = factories_.find(id.Type());
      if (f == factories_.end()) {
        std::vector<component::Type> known;
        std::map<std::string, std::string> type_of;
        for (const auto& [type, factory] : factories_) {
          known.push_back(type);
          if (factory->Type() != type) type_of[type.String()] = factory->Type().String();
        }
        return named(ErrorUnknownType(id, known, type_of));
      }
      Result<cfgmap::Conf> sub = conf.Sub(key);
      if (!sub.ok()) return named(ErrorUnmarshalError(id, sub.error()));
      component::ConfigPtr cfg = f->second->CreateDefaultConfig();
      // A section written with nothing after its name (`mysql:`) is the
      // empty one (`mysql: {}`): its record's own decoding still runs, so
      // the defaults it fills in for keys left out are the same.
      if (sub->IsNil()) *sub = cfgmap::Conf::NewFromStringMap(cfgmap::Value::Map{});
      cfgmap::WarningPrefix below(key);  // the decoding's warnings name keys of this entry
      if (Error err = sub->Unmarshal(cfg.get())) return named(ErrorUnmarshalError(id, err));
      cfgs_[id] = std::move(cfg);
    }
    return {};
  }

  const ConfigMap& GetConfigs() const { return cfgs_; }
  // For the encoder and the validation walk.
  const ConfigMap& Elements() const { return cfgs_; }

 private:
  ConfigMap cfgs_;
  component::factory::FactoryMap<F> factories_;
};

}  // namespace quarnel::configunmarshaler
