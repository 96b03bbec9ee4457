// The Kafka metrics receiver's factory (`kafka_metrics`, alias
// `kafkametrics`; metrics at Beta): one scraper controller over the
// scrapers named in `scrapers`, sharing one admin provider.
//
// Creation text: "no scraper found for key: %s".
#pragma once

#include <memory>
#include <optional>

#include "component/receiver/receiver.h"
#include "receiver/kafkametricsreceiver/kafkametricsreceiver.h"

namespace quarnel::kafkametricsreceiver {

struct FactoryOptions {
  // Replaces the librdkafka admin client (tests).
  std::optional<NewAdminFunc> new_admin{};
};

std::shared_ptr<xreceiver::Factory> NewFactory(const FactoryOptions& opts = {});

}  // namespace quarnel::kafkametricsreceiver
