#include "tessark/config_provider.h"

#include <algorithm>

namespace quarnel::tessark {

Result<std::unique_ptr<ConfigProvider>> ConfigProvider::New(const ConfigProviderSettings& set) {
  Result<std::unique_ptr<cfgmap::Resolver>> r = cfgmap::NewResolver(set.resolver_settings);
  if (!r.ok()) return r.error();
  return std::unique_ptr<ConfigProvider>(new ConfigProvider(std::move(*r)));
}

void ResolvedConfig::LogWarnings(const Logger& log) const {
  const cfgmap::SourceRef sources = conf.Sources();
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
      key = key.substr(0, std::min({key.find(" ("), key.find(", "), key.find('[')}));
      if (!key.empty()) fields.push_back({"source", sources.Find(key).Name()});
    }
    log.With(fields).Warn(w.message);
  }
}

Result<ResolvedConfig> ConfigProvider::GetWithConf(const Context& ctx, const Factories& factories) {
  Result<cfgmap::Conf> conf = resolver_->Resolve(ctx);
  if (!conf.ok()) return Errorf("cannot resolve the configuration: {}", conf.error());
  cfgmap::DecodeWarnings warnings;
  Result<Config> cfg = Unmarshal(*conf, factories);
  if (!cfg.ok()) return Errorf("cannot unmarshal the configuration: {}", cfg.error());
  return ResolvedConfig{.config = std::move(*cfg), .conf = std::move(*conf), .warnings = warnings.Take()};
}

}  // namespace quarnel::tessark
