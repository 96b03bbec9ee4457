// The Docker stats receiver's factory (`docker_stats`, metrics at Alpha): a
// scraping receiver over the container engine's client (receiver.h).
#pragma once

#include <memory>

#include "component/receiver/receiver.h"

namespace quarnel::dockerstatsreceiver {

std::shared_ptr<xreceiver::Factory> NewFactory();

}  // namespace quarnel::dockerstatsreceiver
