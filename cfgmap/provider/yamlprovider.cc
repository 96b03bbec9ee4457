/*
 * Serves "yaml:" URIs by parsing the rest of the URI itself; nothing is opened or watched, so
 * Shutdown has nothing to release.
 */
#include "cfgmap/provider/yamlprovider.h"

namespace quarnel::cfgmap::yamlprovider {

namespace {

class Provider final : public cfgmap::Provider {
 public:
  Result<Retrieved> Retrieve(const Context&, std::string_view uri, const WatcherFunc&) override {
    if (Error err = CheckURIScheme(uri, kSchemeName)) return err;
    // Drops the scheme and its colon: "yaml:a: 1" leaves "a: 1".
    return NewRetrievedFromYAML(uri.substr(kSchemeName.size() + 1));
  }
  std::string Scheme() const override { return std::string(kSchemeName); }
  Error Shutdown(const Context&) override { return {}; }
};

}  // namespace

ProviderFactory NewFactory() {
  return NewProviderFactory(
      [](const ProviderSettings&) -> std::unique_ptr<cfgmap::Provider> { return std::make_unique<Provider>(); });
}

}  // namespace quarnel::cfgmap::yamlprovider
