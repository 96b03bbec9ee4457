/*
 * Supplies the receiver's default settings and turns a configuration section into a checked
 * Config. The defaults are in place before decoding, so Unmarshal changes what the section names,
 * and Validate then judges the endpoint alone.
 */
#include "receiver/apachereceiver/config.h"

#include <fmt/format.h>

#include "cfgmap/codec.h"
#include "internal/coreinternal/parseutils/url.h"

namespace quarnel::apachereceiver {

using namespace std::chrono_literals;

std::string DefaultEndpoint() {
  return fmt::format("{}{}:{}/{}?auto", "http://", "localhost", "8080", "server-status");
}

scraperhelper::ControllerConfig Config::DefaultControllerConfig() {
  scraperhelper::ControllerConfig c = scraperhelper::DefaultControllerConfig();
  c.collection_interval = 10s;
  c.initial_delay = 1s;
  // The controller's deadline starts at zero while the client's time-out starts at 10s; a
  // `timeout` key in the section replaces both.
  c.timeout = {};
  return c;
}

confighttp::ClientConfig Config::DefaultClientConfig() {
  confighttp::ClientConfig c = confighttp::NewDefaultClientConfig();
  c.endpoint = DefaultEndpoint();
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
  // Without this flag, decoding into `this` would come back to this same method and recurse.
  own.SetSkipTopLevelUnmarshaler(true);
  if (Error err = own.Unmarshal(this, {.ignore_unused = true})) return err;
  cfgmap::WarnIgnoredKeysOf<Config>(conf);
  return {};
}

Error Config::Validate() const {
  const std::string& ep = client.endpoint;
  Result<parseutils::URL> u = parseutils::ParseURL(ep);
  if (!u.ok()) return Errorf("invalid endpoint: '{}': {}", ep, u.error());
  if (u->Hostname().empty()) return Errorf("missing hostname: '{}'", ep);
  // An exact, case-sensitive match of the whole query: `AUTO` and `auto&x=1` are both refused.
  if (u->raw_query != "auto") return Errorf("query must be 'auto': '{}'", ep);
  return {};
}

}  // namespace quarnel::apachereceiver
