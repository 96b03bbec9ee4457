#include "receiver/nginxreceiver/config.h"

#include "cfgmap/codec.h"

namespace quarnel::nginxreceiver {

using namespace std::chrono_literals;

scraperhelper::ControllerConfig Config::DefaultControllerConfig() {
  scraperhelper::ControllerConfig c = scraperhelper::DefaultControllerConfig();
  c.collection_interval = 10s;
  c.initial_delay = 1s;
  c.timeout = {};
  return c;
}

confighttp::ClientConfig Config::DefaultClientConfig() {
  confighttp::ClientConfig c = confighttp::NewDefaultClientConfig();
  c.endpoint = "http://localhost:80/status";
  c.timeout = 10s;
  return c;
}

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field(",squash", &Config::controller, "ControllerConfig"),
          cfgmap::Field(",squash", &Config::client, "ClientConfig"),
          cfgmap::Field(",squash", &Config::metrics_builder, "MetricsBuilderConfig")};
}

Error Config::Unmarshal(cfgmap::Conf& conf) {
  if (conf.IsNil()) return {};
  // The HTTP client settings decode themselves from the whole section, the
  // other fields then take theirs; a key that no field takes is ignored,
  // named in a warning.
  cfgmap::Conf own = conf;
  own.SetSkipTopLevelUnmarshaler(true);
  if (Error err = own.Unmarshal(this, {.ignore_unused = true})) return err;
  cfgmap::WarnIgnoredKeysOf<Config>(conf);
  return {};
}

}  // namespace quarnel::nginxreceiver
