// The MySQL receiver's factory (type `mysql`): a metrics receiver (beta)
// over one scraper and its client factory.
#pragma once

#include <memory>

#include "component/receiver/receiver.h"

namespace quarnel::mysqlreceiver {

std::shared_ptr<xreceiver::Factory> NewFactory();

}  // namespace quarnel::mysqlreceiver
