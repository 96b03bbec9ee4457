// The Nginx receiver's configuration: the controller settings, the HTTP
// client settings and the metric settings, side by side in one section.
// The client settings decode the whole section, so a key no field takes is
// ignored, named in a warning at start and by `validate`; a `timeout` sets both the scrape's deadline and the client's
// time-out.
//
//   receivers:
//     nginx:
//       endpoint: http://127.0.0.1:80/status
//       collection_interval: 10s
#pragma once

#include "cfgmap/conf.h"
#include "config/confighttp/client.h"
#include "receiver/nginxreceiver/internal/metadata/metadata.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::nginxreceiver {

struct Config {
  scraperhelper::ControllerConfig controller = DefaultControllerConfig();
  confighttp::ClientConfig client = DefaultClientConfig();
  metadata::MetricsBuilderConfig metrics_builder = metadata::NewDefaultMetricsBuilderConfig();

  static scraperhelper::ControllerConfig DefaultControllerConfig();
  static confighttp::ClientConfig DefaultClientConfig();
  static cfgmap::FieldList<Config> Fields();
  Error Unmarshal(cfgmap::Conf& conf);
};

}  // namespace quarnel::nginxreceiver
