/*
 * Decodes the resolved map into Config and checks the references between its sections. Unmarshal
 * seeds a ConfigSettings with the factories and the default telemetry record, decodes the map over
 * it, then takes plain maps by component ID out of it. Config::Validate is a separate step that
 * also works on a Config built by hand; it returns at the first failure, so the order of its
 * checks decides which error is reported.
 */
#include "tessark/config.h"

#include "internal/base/hint.h"
#include "service/internal/metadata/metadata.h"

namespace quarnel::tessark {
namespace {

// The decoding target: each component section through its factories.
struct ConfigSettings {
  configunmarshaler::Configs<receiver::Factory> receivers{};
  configunmarshaler::Configs<processor::Factory> processors{};
  configunmarshaler::Configs<exporter::Factory> exporters{};
  configunmarshaler::Configs<connector::Factory> connectors{};
  configunmarshaler::Configs<extension::Factory> extensions{};
  ServiceConfig service{};

  // These names are the top-level keys that decode; a misspelt one such as "recievers" is refused
  // with "has invalid keys: recievers".
  static cfgmap::FieldList<ConfigSettings> Fields() {
    return {cfgmap::Field("receivers", &ConfigSettings::receivers),
            cfgmap::Field("processors", &ConfigSettings::processors),
            cfgmap::Field("exporters", &ConfigSettings::exporters),
            cfgmap::Field("connectors", &ConfigSettings::connectors),
            cfgmap::Field("extensions", &ConfigSettings::extensions),
            cfgmap::Field("service", &ConfigSettings::service)};
  }
};

// The failure is tied to the connector's key, as the connector is what the text proposes to
// rename. The suffix goes after the whole ID, name included: forward/x becomes
// forward/x/connector.
Error AmbiguousID(const component::ID& id, std::string_view kind) {
  const std::string text = id.String();
  return cfgmap::AtKey(
      {"connectors", text},
      Errorf("connectors::{}: ambiguous ID: Found both {} {} and {} connector. Change one of the components' IDs to "
             "eliminate ambiguity (e.g. rename {} connector to {})",
             text, Quote(text), kind, Quote(text), Quote(text), Quote(text + "/connector")));
}

}  // namespace

Result<Config> Unmarshal(const cfgmap::Conf& conf, const Factories& factories) {
  // Has to come before the settings are built, which calls CreateDefaultConfig through this
  // pointer.
  if (factories.telemetry == nullptr) {
    return Error::New(
        "tessark.Factories.Telemetry must not be nil. For example, you can use conftelemetry.NewFactory to build a "
        "telemetry factory");
  }
  // Each section gets the factories of its own kind, since an entry's type picks the factory whose
  // defaults it starts from: testrcv written without a value still gets that receiver's default
  // endpoint.
  ConfigSettings settings{
      .receivers = configunmarshaler::Configs<receiver::Factory>(factories.receivers),
      .processors = configunmarshaler::Configs<processor::Factory>(factories.processors),
      .exporters = configunmarshaler::Configs<exporter::Factory>(factories.exporters),
      .connectors = configunmarshaler::Configs<connector::Factory>(factories.connectors),
      .extensions = configunmarshaler::Configs<extension::Factory>(factories.extensions),
      .service = ServiceConfig{.telemetry = factories.telemetry->CreateDefaultConfig()},
  };
  if (Error err = conf.Unmarshal(&settings)) return err;
  // Designated initializers must follow the order in which Config declares its fields, with
  // exporters before processors, unlike in ConfigSettings.
  return Config{
      .receivers = settings.receivers.GetConfigs(),
      .exporters = settings.exporters.GetConfigs(),
      .processors = settings.processors.GetConfigs(),
      .connectors = settings.connectors.GetConfigs(),
      .extensions = settings.extensions.GetConfigs(),
      .service = settings.service,
  };
}

Error Config::Validate() const {
  // The service section does not count: pipelines without a single component are still an empty
  // configuration. The feature gate below does not lift this check.
  if (receivers.empty() && exporters.empty() && processors.empty() && connectors.empty() && extensions.empty()) {
    return Error::New("empty configuration file");
  }
  // With the gate on, receivers and exporters may be missing, but a pipeline that names one still
  // fails further down.
  if (!service::metadata::AllowNoPipelinesGate().IsEnabled()) {
    if (receivers.empty()) return Error::New("no receiver configuration specified in config");
    if (exporters.empty()) return Error::New("no exporter configuration specified in config");
  }
  // Pipelines name connectors in the same lists as receivers and exporters, so a shared ID would
  // not tell which of the two is meant. An ID present in all three sections is reported as the
  // exporter clash.
  for (const auto& [id, unused] : connectors) {
    if (exporters.count(id) != 0) return AmbiguousID(id, "exporter");
    if (receivers.count(id) != 0) return AmbiguousID(id, "receiver");
  }
  for (const component::ID& id : service.extensions) {
    if (extensions.count(id) == 0) {
      return cfgmap::AtKey(
          {"service", "extensions"},
          Errorf("service::extensions: references extension {} which is not configured", Quote(id.String())));
    }
  }
  // A component named in a pipeline that is not configured: the line after
  // the refusal names the configured one likely meant.
  auto unknown = [](Error err, const component::ID& id, const auto& first, const auto& second) {
    std::vector<std::string> ids;
    for (const auto& [known, unused] : first) ids.push_back(known.String());
    for (const auto& [known, unused] : second) ids.push_back(known.String());
    const std::string close = DidYouMean(id.String(), ids);
    return close.empty() ? err : WithHint(std::move(err), "", close);
  };
  // Stands in as the second map of candidates for processors; the lambda reads only the keys, so
  // the value type does not matter.
  const std::map<component::ID, int> none;
  for (const auto& [pid, p] : service.pipelines) {
    const std::string name = pid.String();
    for (const component::ID& r : p.receivers) {
      // A connector may take the receiver's place in a pipeline, so either section satisfies the
      // reference.
      if (receivers.count(r) == 0 && connectors.count(r) == 0) {
        return cfgmap::AtKey({"service", "pipelines", name, "receivers"},
                             unknown(Errorf("service::pipelines::{}: references receiver {} which is not configured",
                                            name, Quote(r.String())),
                                     r, receivers, connectors));
      }
    }
    for (const component::ID& r : p.processors) {
      // A connector does not pass as a processor, and is therefore not among the suggestions
      // either.
      if (processors.count(r) == 0) {
        return cfgmap::AtKey({"service", "pipelines", name, "processors"},
                             unknown(Errorf("service::pipelines::{}: references processor {} which is not configured",
                                            name, Quote(r.String())),
                                     r, processors, none));
      }
    }
    for (const component::ID& r : p.exporters) {
      if (exporters.count(r) == 0 && connectors.count(r) == 0) {
        return cfgmap::AtKey({"service", "pipelines", name, "exporters"},
                             unknown(Errorf("service::pipelines::{}: references exporter {} which is not configured",
                                            name, Quote(r.String())),
                                     r, exporters, connectors));
      }
    }
  }
  return {};
}

}  // namespace quarnel::tessark
