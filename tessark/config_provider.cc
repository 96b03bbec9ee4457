/*
 * Turns the configured sources into a decoded configuration and runs the checks that go beyond
 * decoding. GetWithConf resolves, decodes and returns a ResolvedConfig, which keeps the resolved
 * map beside the config because its methods ask that map for the source of a key. CheckLoads and
 * CheckReferences both go through InUse, so a component that no pipeline names cannot make them
 * fail.
 */
#include "tessark/config_provider.h"

#include <algorithm>
#include <map>
#include <set>

#include "extension/references.h"

namespace quarnel::tessark {

Result<std::unique_ptr<ConfigProvider>> ConfigProvider::New(const ConfigProviderSettings& set) {
  Result<std::unique_ptr<cfgmap::Resolver>> r = cfgmap::NewResolver(set.resolver_settings);
  if (!r.ok()) return r.error();
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<ConfigProvider>(new ConfigProvider(std::move(*r)));
}

void ResolvedConfig::LogWarnings(const Logger& log) const {
  const cfgmap::SourceRef sources = conf.Sources();
  // The map pointer is followed only once sources has tested true.
  const bool several = sources && sources.map->SourceCount() > 1;
  for (const cfgmap::DecodeWarning& w : warnings) {
    Fields fields = w.fields;
    if (several) {
      // The first key the warning names, without its list positions and
      // what follows the path ("a::b[0]::c (did you mean ...), d").
      std::string key;
      for (const Field& f : w.fields) {
        if ((f.key == "key" || f.key == "keys") && f.value.kind() == Plain::Kind::String) {
          key = f.value.AsString();
          break;
        }
      }
      // A separator that is not found gives npos, so a plain key stays whole. In "a::b[0]::c (did
      // you mean ...), d" the '[' at position 4 comes first, which leaves "a::b".
      key = key.substr(0, std::min({key.find(" ("), key.find(", "), key.find('[')}));
      if (!key.empty()) fields.push_back({"source", sources.Find(key).Name()});
    }
    log.With(fields).Warn(w.message);
  }
}

Config ResolvedConfig::InUse() const {
  std::set<component::ID> receivers, processors, exporters;
  for (const auto& [id, p] : config.service.pipelines) {
    receivers.insert(p.receivers.begin(), p.receivers.end());
    processors.insert(p.processors.begin(), p.processors.end());
    exporters.insert(p.exporters.begin(), p.exporters.end());
  }
  auto used = [](const configunmarshaler::ConfigMap& all, const std::set<component::ID>& a,
                 const std::set<component::ID>& b = {}) {
    configunmarshaler::ConfigMap out;
    // Walks the configured components rather than the wanted IDs, so an ID that is listed but not
    // configured drops out silently; reporting it is left to Validate.
    for (const auto& [id, cfg] : all) {
      if (a.count(id) != 0 || b.count(id) != 0) out.emplace(id, cfg);
    }
    return out;
  };
  Config in_use;
  in_use.receivers = used(config.receivers, receivers);
  in_use.processors = used(config.processors, processors);
  in_use.exporters = used(config.exporters, exporters);
  // A connector is in use when a pipeline names it at either end.
  in_use.connectors = used(config.connectors, receivers, exporters);
  in_use.extensions = used(config.extensions,
                           std::set<component::ID>(config.service.extensions.begin(), config.service.extensions.end()));
  in_use.service.telemetry = config.service.telemetry;  // its exporters are built whatever the pipelines
  return in_use;
}

std::vector<Error> ResolvedConfig::CheckLoads() const {
  // Only what a start builds: a component configured but in no pipeline
  // (an extension the service does not run) loads nothing.
  return cfgmap::CheckLoads(InUse(), conf.Sources());
}

std::vector<Error> ResolvedConfig::CheckReferences(const Factories& factories) const {
  std::map<component::Type, std::set<extension::Offer>> types;
  for (const auto& [type, f] : factories.extensions) {
    // Keyed by the factory's own type, so alias keys of one factory collapse into a single entry.
    if (f) types.emplace(f->Type(), f->Offers());
  }
  std::map<component::ID, std::set<extension::Offer>> configured;
  // Covers extensions the service does not run as well, so that "not listed" can be told from "not
  // configured". One without a factory is kept, with no offers.
  for (const auto& [id, cfg] : config.extensions) {
    auto f = factories.extensions.find(id.Type());
    configured.emplace(
        id, f != factories.extensions.end() && f->second ? f->second->Offers() : std::set<extension::Offer>{});
  }
  // The list of extensions to run comes from config, as InUse leaves that list empty in its
  // result.
  const extension::Catalog catalog(std::move(configured), config.service.extensions, std::move(types));
  // Only what a start builds: a reference of a component in no pipeline is
  // never looked up.
  return cfgmap::CheckReferences(InUse(), catalog, conf.Sources());
}

Result<ResolvedConfig> ConfigProvider::GetWithConf(const Context& ctx, const Factories& factories) {
  Result<cfgmap::Conf> conf = resolver_->Resolve(ctx);
  if (!conf.ok()) return Errorf("cannot resolve the configuration: {}", conf.error());
  cfgmap::DecodeWarnings warnings;
  Result<Config> cfg = Unmarshal(*conf, factories);
  if (!cfg.ok()) return Errorf("cannot unmarshal the configuration: {}", cfg.error());
  // The map is moved only here, after Unmarshal has finished reading it.
  return ResolvedConfig{.config = std::move(*cfg), .conf = std::move(*conf), .warnings = warnings.Take()};
}

}  // namespace quarnel::tessark
