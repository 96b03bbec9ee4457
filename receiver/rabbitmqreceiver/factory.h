// The RabbitMQ receiver's factory (`rabbitmq`, metrics at Beta): a scraping
// receiver over the management HTTP API (scraper.h).
#pragma once

#include <memory>

#include "component/receiver/receiver.h"

namespace quarnel::rabbitmqreceiver {

std::shared_ptr<xreceiver::Factory> NewFactory();

}  // namespace quarnel::rabbitmqreceiver
