// The IIS receiver's configuration: the controller settings and the metric
// settings (metrics, resource_attributes). On this platform the receiver
// validates its section and refuses to be created.
#pragma once

#include "cfgmap/conf.h"
#include "receiver/iisreceiver/internal/metadata/metadata.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::iisreceiver {

struct Config {
  scraperhelper::ControllerConfig controller = DefaultControllerConfig();
  metadata::MetricsBuilderConfig metrics_builder = metadata::NewDefaultMetricsBuilderConfig();

  static scraperhelper::ControllerConfig DefaultControllerConfig();
  static cfgmap::FieldList<Config> Fields();
};

}  // namespace quarnel::iisreceiver
