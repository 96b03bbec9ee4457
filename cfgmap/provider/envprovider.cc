/*
 * Looks up one environment variable and hands its content on as YAML. Retrieve splits the URI into
 * a name and an optional fallback, checks the name before asking the environment, and then chooses
 * between variable, fallback and empty content. An unset variable without a fallback is logged,
 * not refused.
 */
#include "cfgmap/provider/envprovider.h"

#include <cstdlib>

namespace quarnel::cfgmap::envprovider {

// Checks by hand what kValidationPattern says; the pattern itself is only quoted in the error, so
// the two must change together.
bool IsValidName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

namespace {

class Provider final : public cfgmap::Provider {
 public:
  explicit Provider(Logger logger) : logger_(std::move(logger)) {}

  Result<Retrieved> Retrieve(const Context&, std::string_view uri, const WatcherFunc&) override {
    if (Error err = CheckURIScheme(uri, kSchemeName)) return err;
    std::string_view rest = uri.substr(kSchemeName.size() + 1);
    std::string_view name = rest;
    std::optional<std::string_view> fallback;
    // Splits at the first ":-", so "A:-b:-c" has the name A and the fallback "b:-c".
    if (size_t pos = rest.find(":-"); pos != std::string_view::npos) {
      name = rest.substr(0, pos);
      fallback = rest.substr(pos + 2);
    }
    if (!IsValidName(name)) {
      return Errorf("environment variable {} has invalid name: must match regex {}", Quote(name), kValidationPattern);
    }
    // getenv needs a terminated string, which a string_view does not promise.
    std::string key(name);
    const char* val = std::getenv(key.c_str());
    std::string content;
    if (val == nullptr) {
      if (fallback) {
        if (fallback->empty()) return NewRetrieved(Value(std::string()));
        content = std::string(*fallback);
      } else {
        logger_.Warn("Configuration references unset environment variable", {{"name", key}});
      }
    } else if (*val == '\0') {
      // Set but empty counts as set: a fallback is not used here.
      logger_.Info("Configuration references empty environment variable", {{"name", key}});
    } else {
      content = val;
    }
    return NewRetrievedFromYAML(content);
  }

  std::string Scheme() const override { return std::string(kSchemeName); }
  Error Shutdown(const Context&) override { return {}; }

 private:
  Logger logger_;
};

}  // namespace

ProviderFactory NewFactory() {
  return NewProviderFactory([](const ProviderSettings& s) -> std::unique_ptr<cfgmap::Provider> {
    return std::make_unique<Provider>(s.logger);
  });
}

}  // namespace quarnel::cfgmap::envprovider
