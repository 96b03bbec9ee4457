/*
 * Decodes and checks the receiver's settings, with squashed fields so that connection, scraping
 * and metric keys sit at one level beside the two label maps. Unmarshal decodes the connection
 * settings on their own, then runs over the whole record.
 */
#include "receiver/dockerstatsreceiver/config.h"

#include "cfgmap/codec.h"

namespace quarnel::dockerstatsreceiver {

using namespace std::chrono_literals;

scraperhelper::ControllerConfig Config::DefaultControllerConfig() {
  scraperhelper::ControllerConfig c = scraperhelper::DefaultControllerConfig();
  c.collection_interval = 10s;
  c.initial_delay = 1s;
  c.timeout = 5s;
  return c;
}

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field(",squash", &Config::client, "Config"),
          cfgmap::Field(",squash", &Config::controller, "ControllerConfig"),
          cfgmap::Field("container_labels_to_metric_labels", &Config::container_labels_to_metric_labels)
              .Doc("Container labels added as resource attributes, label name to attribute name."),
          cfgmap::Field("env_vars_to_metric_labels", &Config::env_vars_to_metric_labels)
              .Doc("Container environment variables added as resource attributes, variable to attribute name."),
          cfgmap::Field(",squash", &Config::metrics_builder, "MetricsBuilderConfig")};
}

Error Config::Unmarshal(cfgmap::Conf& conf) {
  if (conf.IsNil()) return {};
  // The connection settings first: their decoding adds the hint for an
  // api_version written as a number.
  if (Error err = client.Unmarshal(conf)) return err;
  // Without the skip flag, decoding into this record would come back to this method and recurse
  // without end.
  cfgmap::Conf own = conf;
  own.SetSkipTopLevelUnmarshaler(true);
  return own.Unmarshal(this);
}

Error Config::Validate() const {
  // An empty version passes without a comparison; with the minimum of 1.25, "1.44" is accepted and
  // "1.24" refused.
  if (client.docker_api_version.empty()) return {};
  return docker::VersionIsValidAndGTE(client.docker_api_version, docker::kMinimumAPIVersion);
}

}  // namespace quarnel::dockerstatsreceiver
