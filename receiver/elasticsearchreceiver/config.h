// The Elasticsearch receiver's configuration.
//
//   receivers:
//     elasticsearch:
//       endpoint: http://localhost:9200   # the HTTP client settings, squashed
//       username: monitor
//       password: ${env:ES_PASSWORD}
//       collection_interval: 10s
//       nodes: ["_local"]                 # empty: no node or cluster statistics
//       skip_cluster_metrics: false
//       indices: [".geoip_databases"]     # empty: no index statistics
//       cluster_stats_master_only: true
//       index_stats_master_only: true
//
// `timeout` sets both the scrape's and each request's time-out. A key that
// no field takes is ignored, named in a warning at start and by
// `validate`. Validation
// texts: "username was specified, but not password", "password was
// specified, but not username", then, joined after them, "endpoint must be
// specified", "invalid endpoint '%s': %w" or "endpoint scheme must be http
// or https".
#pragma once

#include <string>
#include <vector>

#include "cfgmap/conf.h"
#include "config/confighttp/client.h"
#include "config/configopaque/opaque.h"
#include "internal/base/error.h"
#include "receiver/elasticsearchreceiver/internal/metadata/metadata.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::elasticsearchreceiver {

struct Config {
  scraperhelper::ControllerConfig controller = DefaultControllerConfig();
  confighttp::ClientConfig client = DefaultClientConfig();
  metadata::MetricsBuilderConfig metrics_builder = metadata::NewDefaultMetricsBuilderConfig();
  std::vector<std::string> nodes{"_all"};
  bool skip_cluster_metrics = false;
  bool cluster_stats_master_only = false;
  std::vector<std::string> indices{"_all"};
  bool index_stats_master_only = false;
  std::string username{};
  configopaque::String password{};

  static scraperhelper::ControllerConfig DefaultControllerConfig();
  static confighttp::ClientConfig DefaultClientConfig();
  static cfgmap::FieldList<Config> Fields();
  Error Unmarshal(cfgmap::Conf& conf);
  Error Validate() const;
};

}  // namespace quarnel::elasticsearchreceiver
