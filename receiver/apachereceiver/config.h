// The Apache receiver's configuration: the controller settings, the HTTP
// client settings and the metric settings, side by side in one section.
//
//   receivers:
//     apache:
//       endpoint: http://127.0.0.1:8080/server-status?auto
//       collection_interval: 10s
//       timeout: 5s          # the scrape's deadline and the client's time-out
//
// The client settings decode the whole section, so a key that no field
// takes is ignored, named in a warning at start and by `validate`.
//
// Validation texts: "invalid endpoint: '%s': %s", "missing hostname: '%s'",
// "query must be 'auto': '%s'".
#pragma once

#include "cfgmap/conf.h"
#include "config/confighttp/client.h"
#include "internal/base/error.h"
#include "receiver/apachereceiver/internal/metadata/metadata.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::apachereceiver {

// "http://localhost:8080/server-status?auto"
std::string DefaultEndpoint();

struct Config {
  scraperhelper::ControllerConfig controller = DefaultControllerConfig();
  confighttp::ClientConfig client = DefaultClientConfig();
  metadata::MetricsBuilderConfig metrics_builder = metadata::NewDefaultMetricsBuilderConfig();

  static scraperhelper::ControllerConfig DefaultControllerConfig();
  static confighttp::ClientConfig DefaultClientConfig();
  static cfgmap::FieldList<Config> Fields();
  Error Unmarshal(cfgmap::Conf& conf);
  Error Validate() const;
};

}  // namespace quarnel::apachereceiver
