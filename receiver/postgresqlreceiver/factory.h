// The PostgreSQL receiver's factory (type `postgresql`): a metrics receiver
// (beta) over one scraper record and its client factory.
#pragma once

#include <memory>

#include "component/receiver/receiver.h"

namespace quarnel::postgresqlreceiver {

std::shared_ptr<xreceiver::Factory> NewFactory();

}  // namespace quarnel::postgresqlreceiver
