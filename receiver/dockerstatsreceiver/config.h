// The Docker stats receiver's configuration.
//
//   receivers:
//     docker_stats:
//       endpoint: unix:///var/run/docker.sock
//       collection_interval: 10s
//       timeout: 5s                 # each engine request and each scrape
//       api_version: "1.44"
//       excluded_images: ["*redis*", "!/^prod-/"]
//       stream_stats: false
//       env_vars_to_metric_labels: {TEAM: team}
//       container_labels_to_metric_labels: {com.example.service: service}
//
// Validation texts: those of the connection settings (internal/docker) and
// "\"api_version\" %s must be at least %s" (minimum 1.25).
#pragma once

#include <map>
#include <string>

#include "cfgmap/conf.h"
#include "internal/base/error.h"
#include "internal/docker/config.h"
#include "receiver/dockerstatsreceiver/internal/metadata/metadata.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::dockerstatsreceiver {

struct Config {
  docker::Config client{};
  scraperhelper::ControllerConfig controller = DefaultControllerConfig();
  std::map<std::string, std::string> container_labels_to_metric_labels{};
  std::map<std::string, std::string> env_vars_to_metric_labels{};
  metadata::MetricsBuilderConfig metrics_builder = metadata::NewDefaultMetricsBuilderConfig();

  static scraperhelper::ControllerConfig DefaultControllerConfig();
  static cfgmap::FieldList<Config> Fields();
  Error Unmarshal(cfgmap::Conf& conf);
  Error Validate() const;
};

}  // namespace quarnel::dockerstatsreceiver
