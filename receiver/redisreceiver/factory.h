// The Redis receiver's factory (`redis`, metrics at Beta): a scraping
// receiver that reads a Redis server's INFO reply (redisreceiver.h).
#pragma once

#include <memory>

#include "component/receiver/receiver.h"

namespace quarnel::redisreceiver {

std::shared_ptr<xreceiver::Factory> NewFactory();

}  // namespace quarnel::redisreceiver
