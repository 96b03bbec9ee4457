// The Kafka metrics receiver's configuration: the controller settings, the
// Kafka client settings (configkafka) and the metric definitions, all
// squashed into the receiver's section.
//
//   receivers:
//     kafka_metrics:
//       brokers: [localhost:9092]
//       scrapers: [brokers, topics, consumers]
//       topic_match: "^[^_].*$"
//       group_match: ".*"
//       cluster_alias: prod           # switches on kafka.cluster.alias
//       collection_interval: 60s
//
// `refresh_frequency` is the older key of metadata::refresh_interval; an
// explicit metadata::refresh_interval wins. The record has no check of its
// own: the client settings, controller and metric definitions check
// theirs.
#pragma once

#include <string>
#include <vector>

#include "cfgmap/conf.h"
#include "internal/base/error.h"
#include "pkg/kafka/configkafka/config.h"
#include "receiver/kafkametricsreceiver/internal/metadata/metadata.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::kafkametricsreceiver {

struct Config {
  scraperhelper::ControllerConfig controller = scraperhelper::DefaultControllerConfig();
  configkafka::ClientConfig client = configkafka::NewDefaultClientConfig();
  std::string cluster_alias;
  std::string topic_match = "^[^_].*$";
  std::string group_match = ".*";
  cfgmap::Duration refresh_frequency{};
  std::vector<std::string> scrapers;
  metadata::MetricsBuilderConfig metrics_builder = metadata::NewDefaultMetricsBuilderConfig();

  static cfgmap::FieldList<Config> Fields();
  Error Unmarshal(cfgmap::Conf& conf);
};

}  // namespace quarnel::kafkametricsreceiver
