/*
 * Gives the receiver its own collection defaults and maps both halves of the configuration,
 * controller and metric settings, to keys of one section by squashing them.
 */
#include "receiver/iisreceiver/config.h"

#include "cfgmap/codec.h"

namespace quarnel::iisreceiver {

using namespace std::chrono_literals;

scraperhelper::ControllerConfig Config::DefaultControllerConfig() {
  scraperhelper::ControllerConfig c = scraperhelper::DefaultControllerConfig();
  c.collection_interval = 60s;
  c.initial_delay = 1s;
  // Value-initialised, which clears whatever timeout the shared defaults carry.
  c.timeout = {};
  return c;
}

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field(",squash", &Config::controller, "ControllerConfig"),
          cfgmap::Field(",squash", &Config::metrics_builder, "MetricsBuilderConfig")};
}

}  // namespace quarnel::iisreceiver
