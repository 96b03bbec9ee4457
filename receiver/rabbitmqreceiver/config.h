// The RabbitMQ receiver's configuration.
//
//   receivers:
//     rabbitmq:
//       endpoint: http://localhost:15672   # the management API
//       username: monitoring
//       password: ${env:RABBITMQ_PASSWORD}
//       collection_interval: 10s
//       timeout: 5s        # each request, and each scrape when written here
//       metrics:
//         rabbitmq.node.mem_used: {enabled: true}
//       resource_attributes:
//         rabbitmq.cluster.name: {enabled: true}
//
// The HTTP client settings decode themselves from the whole section, then
// the other fields, so `timeout` fills both the request and the scrape
// time-out (left out, a request times out after 10 s and a scrape has none).
// Keys that no field takes, at the top or as metric and attribute names, are
// ignored with a warning; inside one metric's or attribute's section they
// are refused.
//
// Validation texts, joined by line breaks: "\"username\" not specified in
// config", "\"password\" not specified in config", "\"endpoint\" must be in
// the form of <scheme>://<hostname>:<port>: <parse error>".
#pragma once

#include <string>
#include <vector>

#include "cfgmap/conf.h"
#include "config/confighttp/client.h"
#include "config/configopaque/opaque.h"
#include "internal/base/error.h"
#include "receiver/rabbitmqreceiver/internal/metadata/metadata.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::rabbitmqreceiver {

inline constexpr std::string_view kDefaultEndpoint = "http://localhost:15672";

struct Config {
  scraperhelper::ControllerConfig controller = DefaultControllerConfig();
  confighttp::ClientConfig client = DefaultClientConfig();
  std::string username{};
  configopaque::String password{};
  metadata::MetricsBuilderConfig metrics_builder = metadata::NewDefaultMetricsBuilderConfig();
  // Keys of the section that no field takes, named in one warning at
  // creation; not a key.
  std::vector<std::string> ignored_keys{};

  static scraperhelper::ControllerConfig DefaultControllerConfig();
  static confighttp::ClientConfig DefaultClientConfig();
  static cfgmap::FieldList<Config> Fields();
  Error Unmarshal(cfgmap::Conf& conf);
  Error Validate() const;
};

}  // namespace quarnel::rabbitmqreceiver
