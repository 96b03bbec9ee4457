// The collector's one door to its configuration: a resolver over the
// configured sources, whose every resolution is decoded into Config.
#pragma once

#include <memory>
#include <optional>

#include "cfgmap/notes.h"
#include "cfgmap/resolver.h"
#include "tessark/config.h"

namespace quarnel::tessark {

struct ConfigProviderSettings {
  cfgmap::ResolverSettings resolver_settings{};
};

// One resolution: the decoded configuration and the resolved map.
struct ResolvedConfig {
  Config config;
  cfgmap::Conf conf;
  // What decoding read but warns of (keys ignored, bare-number durations),
  // each naming its full key; logged at warn level by LogWarnings, which
  // adds the field "source" (the source of the key, "file:<path>") when the
  // configuration has several.
  std::vector<cfgmap::DecodeWarning> warnings;
  void LogWarnings(const Logger& log) const;
  // The whole-configuration check of config; each failure names the source
  // of the key it concerns.
  Error Validate() const { return cfgmap::Validate(config, conf.Sources()); }
  // What the components a start would build (the receivers, processors,
  // exporters and connectors of the pipelines, the extensions of the
  // service) would fail to load from their settings (cfgmap::CheckLoads: a
  // TLS certificate whose key is another's, a CA file of garbage), one
  // failure each, naming its key, its source and the file.
  std::vector<Error> CheckLoads() const;
  // What the components a start would build (as for CheckLoads) name of the
  // extensions (cfgmap::CheckReferences against an extension::Catalog): a
  // storage extension or an authenticator that is not configured, not
  // listed in service::extensions, or of another kind, one failure each,
  // naming its key, its source and the ID. factories: what each extension
  // type offers.
  std::vector<Error> CheckReferences(const Factories& factories) const;

 private:
  // The configuration of what a start builds: the pipelines' components and
  // the service's extensions, with the service section.
  Config InUse() const;
};

class ConfigProvider {
 public:
  // The resolver's error (no URIs, no providers, unknown scheme ...) unchanged.
  static Result<std::unique_ptr<ConfigProvider>> New(const ConfigProviderSettings& set);

  // Resolves afresh and decodes; "cannot resolve the configuration: %w" or
  // "cannot unmarshal the configuration: %w" (a decoding error names the
  // source of its key). Nothing is validated.
  Result<ResolvedConfig> GetWithConf(const Context& ctx, const Factories& factories);
  // Change notices of the sources: an empty error reloads, another fails.
  BoundedQueue<Error>& Watch() { return resolver_->Watch(); }
  // The merged sources of the last resolution before expansion.
  std::optional<cfgmap::Conf> UnexpandedConf() const { return resolver_->UnexpandedConf(); }
  Error Shutdown(const Context& ctx) { return resolver_->Shutdown(ctx); }

 private:
  explicit ConfigProvider(std::unique_ptr<cfgmap::Resolver> r) : resolver_(std::move(r)) {}
  std::unique_ptr<cfgmap::Resolver> resolver_;
};

}  // namespace quarnel::tessark
