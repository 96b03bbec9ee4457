#include "tessark/config_provider.h"

namespace quarnel::tessark {

Result<std::unique_ptr<ConfigProvider>> ConfigProvider::New(const ConfigProviderSettings& set) {
  Result<std::unique_ptr<cfgmap::Resolver>> r = cfgmap::NewResolver(set.resolver_settings);
  if (!r.ok()) return r.error();
  return std::unique_ptr<ConfigProvider>(new ConfigProvider(std::move(*r)));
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
